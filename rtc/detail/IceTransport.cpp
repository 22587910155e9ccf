#include "rtc/detail/IceTransport.h"

#include <gio/gio.h>
#include <net/if.h>
#include <nice/agent.h>
#include <pthread.h>
#include <sys/socket.h>

#include <shared_mutex>
#include <stdexcept>

#include "log/ZolmarenLog.h"
#include "platform/Threads.h"

namespace rtc::detail {

using ZolmarenScreen::ZolmarenLog;

struct IceTransport::Native {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  // Guards `agent` against the teardown at the end of the ICE thread while
  // other threads send or read the agent's state.
  std::shared_mutex agentMutex;
};

// The interfaces of the network namespace the transport was made in, by name
// and by index, so that zones are judged there whichever thread asks later.
struct IceInterfaces {
  std::vector<std::pair<std::string, unsigned int>> all;

  static IceInterfaces Current() {
    IceInterfaces interfaces;
    if (struct if_nameindex* list = if_nameindex()) {
      for (auto* item = list; item->if_index != 0 && item->if_name; ++item) {
        interfaces.all.emplace_back(item->if_name, item->if_index);
      }
      if_freenameindex(list);
    }
    return interfaces;
  }
  // The index `zone` names (an interface name or a decimal index), or 0.
  unsigned int IndexOf(const std::string& zone) const {
    for (const auto& [name, index] : all) {
      if (zone == name || zone == std::to_string(index)) return index;
    }
    return 0;
  }
};

namespace {

constexpr guint kComponent = 1;

Candidate CandidateFromNice(const NiceCandidate* candidate) {
  char address[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&candidate->addr, address);
  const char* type = "host";
  switch (candidate->type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: type = "srflx"; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: type = "prflx"; break;
    case NICE_CANDIDATE_TYPE_RELAYED: type = "relay"; break;
    default: break;
  }
  std::string foundation = candidate->foundation;
  if (foundation.empty()) foundation = "0";
  return Candidate("candidate:" + foundation + " " + std::to_string(candidate->component_id) + " UDP " +
                   std::to_string(candidate->priority) + " " + address + " " +
                   std::to_string(nice_address_get_port(&candidate->addr)) + " typ " + type);
}

// The zone of an address written "addr%zone", or empty.
std::string ZoneOf(const std::string& address) {
  const size_t percent = address.find('%');
  return percent == std::string::npos ? std::string() : address.substr(percent + 1);
}

// A remote link-local candidate whose zone names an interface we lack (the
// peer wrote its own interface) is taken on the interface of our bind
// address: on a link-local path that is the only link it can be on. The zone
// is written as an index, which needs no lookup by name.
std::optional<Candidate> WithOurZone(const Candidate& candidate, const IceInterfaces& interfaces, unsigned int ourIndex) {
  const std::string address = candidate.address().value_or("");
  const std::string zone = ZoneOf(address);
  if (zone.empty() || ourIndex == 0 || interfaces.IndexOf(zone) != 0) return std::nullopt;
  const std::string bare = address.substr(0, address.find('%'));
  const std::string text = candidate.candidate();
  const size_t at = text.find(" " + address + " ");
  if (at == std::string::npos) return std::nullopt;
  try {
    return Candidate(text.substr(0, at + 1) + bare + "%" + std::to_string(ourIndex) +
                         text.substr(at + 1 + address.size()),
                     candidate.mid());
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

struct PostedTask {
  std::function<void()> task;
};

gboolean RunPosted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  // Nothing may unwind through GLib's C frames.
  try {
    if (posted->task) posted->task();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<PostedTask*>(data); }

}  // namespace

extern "C" {

static void ZmIceReceive(NiceAgent*, guint, guint, guint size, gchar* data, gpointer user) {
  auto* transport = static_cast<IceTransport*>(user);
  try {
    transport->OnReceive(reinterpret_cast<const uint8_t*>(data), size);
  } catch (...) {
  }
}

// libnice may emit these inside one of our calls into it (gathering, setting
// remote candidates), with our locks held: they are handed to the ICE thread.
static void ZmIceGatheringDone(NiceAgent*, guint, gpointer user) {
  auto* transport = static_cast<IceTransport*>(user);
  std::weak_ptr<IceTransport> weak = transport->weak_from_this();
  transport->Post([weak] {
    if (auto self = weak.lock()) self->OnGatheringDone();
  });
}

static void ZmIceComponentState(NiceAgent*, guint, guint, guint state, gpointer user) {
  auto* transport = static_cast<IceTransport*>(user);
  std::weak_ptr<IceTransport> weak = transport->weak_from_this();
  transport->Post([weak, state] {
    if (auto self = weak.lock()) self->OnComponentState(state);
  });
}

}  // extern "C"

std::shared_ptr<IceTransport> IceTransport::Create(const Configuration& config, bool controlling, Callbacks callbacks) {
  std::shared_ptr<IceTransport> transport(new IceTransport());
  transport->callbacks_ = std::move(callbacks);
  auto* native = new Native();
  transport->native_ = native;
  native->context = g_main_context_new();
  native->loop = g_main_loop_new(native->context, FALSE);
  native->agent = nice_agent_new(native->context, NICE_COMPATIBILITY_RFC5245);
  if (!native->agent) return nullptr;

  GObjectClass* klass = G_OBJECT_GET_CLASS(native->agent);
  // No port mapping on routers, no TCP candidates: one UDP host candidate.
  if (g_object_class_find_property(klass, "upnp")) g_object_set(native->agent, "upnp", FALSE, nullptr);
  if (g_object_class_find_property(klass, "ice-tcp")) g_object_set(native->agent, "ice-tcp", FALSE, nullptr);
  g_object_set(native->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  // A check that goes unanswered is sent again this many times before its
  // pair fails. libnice's default (3, from 500 ms: under 8 s in all) lets a
  // busy machine, whose threads run late, fail a pair that answers; a pair
  // that really cannot connect fails later, which nothing waits for (the
  // share decides its transport by its own deadline).
  if (g_object_class_find_property(klass, "stun-max-retransmissions")) {
    g_object_set(native->agent, "stun-max-retransmissions", 6u, nullptr);
  }
  // Consent to send (RFC 7675): once a pair is selected, a Binding request
  // that must be answered goes to the peer every 4 to 6 s (instead of an
  // indication that needs none), and a peer that answers none for 50 s fails
  // the component. libnice's consent mode would give up 10 s after the last
  // answer; the peer's own checks are answered either way.
  if (g_object_class_find_property(klass, "keepalive-conncheck")) {
    g_object_set(native->agent, "keepalive-conncheck", TRUE, nullptr);
  }

  if (config.bindAddress) {
    NiceAddress address;
    nice_address_init(&address);
    if (!nice_address_set_from_string(&address, config.bindAddress->c_str())) {
      ZolmarenLog("[Zolmaren Screen][WebRTC] ICE state=failed error=bind address not usable address=%s",
                  *config.bindAddress);
      g_object_unref(native->agent);
      native->agent = nullptr;
      return nullptr;
    }
    nice_agent_add_local_address(native->agent, &address);
    transport->interfaces_ = std::make_shared<IceInterfaces>(IceInterfaces::Current());
    transport->bindZoneIndex_ = transport->interfaces_->IndexOf(ZoneOf(*config.bindAddress));
  }

  native->stream = nice_agent_add_stream(native->agent, 1);
  if (native->stream == 0) {
    g_object_unref(native->agent);
    native->agent = nullptr;
    return nullptr;
  }
  nice_agent_set_stream_name(native->agent, native->stream, "application");
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(native->agent, native->stream, &ufrag, &pwd) || !ufrag || !pwd) {
    g_free(ufrag);
    g_free(pwd);
    g_object_unref(native->agent);
    native->agent = nullptr;
    return nullptr;
  }
  transport->ufrag_ = ufrag;
  transport->pwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);
  const guint begin = config.portRangeBegin;
  const guint end = config.portRangeEnd >= config.portRangeBegin ? config.portRangeEnd : config.portRangeBegin;
  nice_agent_set_port_range(native->agent, native->stream, kComponent, begin, end);

  IceTransport* raw = transport.get();
  g_signal_connect(native->agent, "candidate-gathering-done", G_CALLBACK(ZmIceGatheringDone), raw);
  g_signal_connect(native->agent, "component-state-changed", G_CALLBACK(ZmIceComponentState), raw);
  nice_agent_attach_recv(native->agent, native->stream, kComponent, native->context, ZmIceReceive, raw);

  // The thread keeps the transport alive until the agent is gone, so the raw
  // pointer given to libnice stays valid for every callback.
  transport->thread_ = std::thread([self = transport] {
    Native* n = self->native_;
    pthread_setname_np(pthread_self(), "zm-rtc-ice");
    g_main_context_push_thread_default(n->context);
    g_main_loop_run(n->loop);
    {
      std::unique_lock lock(n->agentMutex);
      if (n->agent) {
        nice_agent_attach_recv(n->agent, n->stream, kComponent, n->context, nullptr, nullptr);
        g_signal_handlers_disconnect_by_data(n->agent, self.get());
        g_object_unref(n->agent);
        n->agent = nullptr;
      }
    }
    // Tasks still queued are dropped with the context: nothing runs after close.
    g_main_context_pop_thread_default(n->context);
    self->stopped_ = true;
  });
  transport->threadId_ = transport->thread_.get_id();
  return transport;
}

IceTransport::~IceTransport() {
  // The last reference may go on the ICE thread itself (its own task
  // holding it): that thread is let go and ends by itself.
  ZolmarenScreen::Platform::JoinOrRelease(thread_);
  if (native_) {
    if (native_->agent) g_object_unref(native_->agent);
    if (native_->loop) g_main_loop_unref(native_->loop);
    if (native_->context) g_main_context_unref(native_->context);
    delete native_;
  }
}

void IceTransport::OnReceive(const uint8_t* data, size_t size) {
  if (closed_) return;
  if (callbacks_.packet) callbacks_.packet(data, size);
}

void IceTransport::OnGatheringDone() {
  {
    std::lock_guard lock(mutex_);
    gatheringDone_ = true;
    ApplyRemoteLocked();
  }
  if (!closed_ && callbacks_.gatheringDone) callbacks_.gatheringDone();
}

void IceTransport::OnComponentState(unsigned int state) {
  State mapped;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: mapped = State::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      mapped = State::Connected;
      EnlargeSocketBuffers();
      break;
    case NICE_COMPONENT_STATE_FAILED: mapped = State::Failed; break;
    default: return;
  }
  if (!closed_ && callbacks_.state) callbacks_.state(mapped);
}

void IceTransport::EnlargeSocketBuffers() {
  // A key frame leaves as a burst of a few hundred packets; the default
  // receive buffer of a UDP socket drops the tail of it.
  std::shared_lock lock(native_->agentMutex);
  if (!native_->agent) return;
  GSocket* socket = nice_agent_get_selected_socket(native_->agent, native_->stream, kComponent);
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  const int size = 4 * 1024 * 1024;
  // The forced variants pass the system limit when we may; else the plain ones up to it.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  g_object_unref(socket);
}

bool IceTransport::Gather() {
  std::shared_lock lock(native_->agentMutex);
  if (!native_->agent || closed_) return false;
  return nice_agent_gather_candidates(native_->agent, native_->stream) != FALSE;
}

std::string IceTransport::LocalUfrag() const { return ufrag_; }

std::string IceTransport::LocalPwd() const { return pwd_; }

std::vector<Candidate> IceTransport::LocalCandidates() const {
  std::shared_lock lock(native_->agentMutex);
  std::vector<Candidate> result;
  if (!native_->agent) return result;
  GSList* list = nice_agent_get_local_candidates(native_->agent, native_->stream, kComponent);
  for (GSList* item = list; item; item = item->next) {
    auto* candidate = static_cast<NiceCandidate*>(item->data);
    try {
      if (candidate->transport == NICE_CANDIDATE_TRANSPORT_UDP) result.push_back(CandidateFromNice(candidate));
    } catch (const std::invalid_argument&) {
    }
    nice_candidate_free(candidate);
  }
  g_slist_free(list);
  return result;
}

bool IceTransport::SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<Candidate>& candidates) {
  std::lock_guard lock(mutex_);
  remoteUfrag_ = ufrag;
  remotePwd_ = pwd;
  remoteCandidates_.insert(remoteCandidates_.end(), candidates.begin(), candidates.end());
  ApplyRemoteLocked();
  return true;
}

bool IceTransport::AddRemoteCandidate(const Candidate& candidate) {
  std::lock_guard lock(mutex_);
  remoteCandidates_.push_back(candidate);
  ApplyRemoteLocked();
  return true;
}

void IceTransport::ApplyRemoteLocked() {
  if (!gatheringDone_ || !remoteUfrag_ || !remotePwd_) return;
  std::shared_lock agentLock(native_->agentMutex);
  if (!native_->agent) return;
  if (!remoteApplied_) {
    nice_agent_set_remote_credentials(native_->agent, native_->stream, remoteUfrag_->c_str(), remotePwd_->c_str());
    remoteApplied_ = true;
  }
  GSList* list = nullptr;
  for (const auto& given : remoteCandidates_) {
    if (given.component() != kComponent || given.transportType() != Candidate::TransportType::Udp) continue;
    Candidate candidate = given;
    std::optional<Candidate> rezoned;
    if (interfaces_) rezoned = WithOurZone(given, *interfaces_, bindZoneIndex_);
    if (rezoned) {
      ZolmarenLog("[Zolmaren Screen][WebRTC] ICE remote candidate zone replaced from=%s to=%s",
                  given.address().value_or(""), rezoned->address().value_or(""));
      candidate = *rezoned;
    }
    NiceCandidate* parsed = nice_agent_parse_remote_candidate_sdp(native_->agent, native_->stream,
                                                                  std::string(candidate).c_str());
    if (parsed) {
      list = g_slist_append(list, parsed);
    } else {
      ZolmarenLog("[Zolmaren Screen][WebRTC] ICE remote candidate refused candidate=%s", candidate.candidate());
    }
  }
  remoteCandidates_.clear();
  if (list) {
    nice_agent_set_remote_candidates(native_->agent, native_->stream, kComponent, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }
}

bool IceTransport::Send(const uint8_t* data, size_t size) {
  if (closed_ || size == 0) return false;
  std::shared_lock lock(native_->agentMutex);
  if (!native_->agent) return false;
  const gint sent = nice_agent_send(native_->agent, native_->stream, kComponent, static_cast<guint>(size),
                                    reinterpret_cast<const gchar*>(data));
  return sent == static_cast<gint>(size);
}

bool IceTransport::SelectedPair(Candidate* local, Candidate* remote) const {
  std::shared_lock lock(native_->agentMutex);
  if (!native_->agent) return false;
  NiceCandidate* localCandidate = nullptr;
  NiceCandidate* remoteCandidate = nullptr;
  if (!nice_agent_get_selected_pair(native_->agent, native_->stream, kComponent, &localCandidate, &remoteCandidate) ||
      !localCandidate || !remoteCandidate) {
    return false;
  }
  try {
    if (local) *local = CandidateFromNice(localCandidate);
    if (remote) *remote = CandidateFromNice(remoteCandidate);
  } catch (const std::invalid_argument&) {
    return false;
  }
  return true;
}

bool IceTransport::OnOwnThread() const { return std::this_thread::get_id() == threadId_; }

void IceTransport::Post(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  // At the priority of the socket reads, not below them: a burst of video
  // packets must not hold back a data-channel message (or the flush of one)
  // until the whole burst is read.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunPosted, new PostedTask{std::move(task)}, FreePosted);
  g_source_attach(source, native_->context);
  g_source_unref(source);
}

void IceTransport::PostDelayed(unsigned int milliseconds, std::function<void()> task) {
  GSource* source = g_timeout_source_new(milliseconds);
  g_source_set_callback(source, RunPosted, new PostedTask{std::move(task)}, FreePosted);
  g_source_attach(source, native_->context);
  g_source_unref(source);
}

void IceTransport::Close() {
  if (closed_.exchange(true)) return;
  GMainLoop* loop = native_->loop;
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source, [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(source, native_->context);
  g_source_unref(source);
  // Closed from the ICE thread, the thread holds its own reference and ends
  // once the loop returns.
  ZolmarenScreen::Platform::JoinOrRelease(thread_);
}

}  // namespace rtc::detail
