// Framed packets over loopback TCP (a TcpConnection to a network manager's
// server) against a raw TCP stream of the same bytes between two plain
// sockets: the limit of the socket itself. Then the round trip of a connect
// plus a discovery probe answered by the network manager, against a raw
// connect plus the same bytes echoed. Last (alone with --load), the probe
// round trip while a second process floods the server with 2,000 hostile
// connections (idle, stopped mid-frame, garbage), next to the same figure
// without load, with the server's peak memory, threads and descriptors; then
// seven rounds of 2,100 such connections (the stopped ones after 256 KiB of
// their frame), with the server's resident size once each round has settled,
// against its bound: within 30 MB of the first round's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "network/DiscoveryProbe.h"
#include "network/NetworkManager.h"
#include "network/TcpConnection.h"
#include "network/TcpServer.h"

using namespace ZolmarenScreen::Network;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Counts the packets that reach the network manager's listener.
class Receiver : public NetworkListener {
 public:
  void OnPacket(TcpConnection&, std::unique_ptr<Packet>) override {
    std::lock_guard lock(mutex_);
    ++packets_;
    changed_.notify_all();
  }
  void WaitFor(uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return packets_ >= count; });
    packets_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t packets_ = 0;
};

// Waits for the probe response on the prober's connection.
class ProbeWaiter : public TcpConnectionListener {
 public:
  void OnTcpPacket(TcpConnection&, std::unique_ptr<Packet> packet) override {
    std::lock_guard lock(mutex_);
    response_ = static_cast<RawPacket&>(*packet).Payload();
    done_ = true;
    changed_.notify_all();
  }
  std::vector<uint8_t> Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    done_ = false;
    return std::move(response_);
  }
  // Empty when no answer came in time.
  std::vector<uint8_t> WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return done_; })) return {};
    done_ = false;
    return std::move(response_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::vector<uint8_t> response_;
};

int RawConnect(uint16_t port) { return ZolmarenScreen::Bench::ConnectLoopback(port); }

struct RawListener {
  int fd = -1;
  uint16_t port = 0;
  RawListener() {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(fd, 128);
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin6_port);
  }
  ~RawListener() { close(fd); }
};

bool SendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    length -= size_t(sent);
  }
  return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t got = recv(fd, data, length, 0);
    if (got <= 0) return false;
    data += got;
    length -= size_t(got);
  }
  return true;
}

// The same frames as plain bytes through two plain sockets; the reader reads
// whatever has arrived into a large buffer.
double RawStreamSeconds(size_t payloadSize, int count) {
  RawListener listener;
  int client = RawConnect(listener.port);
  int server = accept(listener.fd, nullptr, nullptr);
  const size_t frameSize = payloadSize + kPacketHeaderSize;
  const size_t total = frameSize * size_t(count);
  std::vector<uint8_t> frame = RawPacket(kImageFramePacketType, std::vector<uint8_t>(payloadSize, 0x5A)).Serialize();
  const auto start = Clock::now();
  std::thread reader([&] {
    std::vector<uint8_t> buffer(1 << 20);
    size_t received = 0;
    while (received < total) {
      ssize_t got = recv(server, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      received += size_t(got);
    }
  });
  for (int i = 0; i < count; ++i) SendAll(client, frame.data(), frame.size());
  reader.join();
  const double seconds = Seconds(Clock::now() - start);
  close(client);
  close(server);
  return seconds;
}

double FramedSeconds(uint16_t port, Receiver& receiver, size_t payloadSize, int count) {
  auto connection = std::make_shared<TcpConnection>();
  if (!connection->Connect("::1", port, 2000, "")) return -1;
  RawPacket packet(kImageFramePacketType, std::vector<uint8_t>(payloadSize, 0x5A));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) connection->Send(packet);
  receiver.WaitFor(uint64_t(count));
  const double seconds = Seconds(Clock::now() - start);
  connection->Close();
  return seconds;
}

size_t CountEntries(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

// The hostile side, run as a process of its own: `count` connections, a third
// idle, a third stopped in the middle of a 1 MiB frame (after `partial` bytes
// of it), a third garbage; up to 200 of them open at once.
int Flood(uint16_t port, int count, size_t partial) {
  std::deque<int> open;
  std::vector<uint8_t> stall = {0x00, 0x10, 0x00, 0x00, 'S', 'C', 'R', 'F'};
  stall.resize(stall.size() + std::max<size_t>(partial, 4), 0x5A);
  const uint8_t junk[] = {0xFF, 0xFF, 0xFF, 0xFF, 'J', 'U', 'N', 'K'};
  for (int i = 0; i < count; ++i) {
    int fd = RawConnect(port);
    if (fd < 0) continue;
    if (i % 3 == 1) SendAll(fd, stall.data(), stall.size());
    if (i % 3 == 2) SendAll(fd, junk, sizeof junk);
    open.push_back(fd);
    if (open.size() > 200) {
      close(open.front());
      open.pop_front();
    }
  }
  for (int fd : open) close(fd);
  return 0;
}

struct ProbeFigures {
  double p50 = 0, p99 = 0;
  int probes = 0, failures = 0;
};

ProbeFigures Percentiles(std::vector<double> micros, int failures) {
  ProbeFigures figures;
  figures.probes = int(micros.size()) + failures;
  figures.failures = failures;
  if (micros.empty()) return figures;
  std::sort(micros.begin(), micros.end());
  figures.p50 = micros[micros.size() / 2];
  figures.p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  return figures;
}

pid_t SpawnFlood(const char* self, uint16_t port, int count, size_t partial) {
  std::string portText = std::to_string(port), countText = std::to_string(count),
              partialText = std::to_string(partial);
  char* arguments[] = {const_cast<char*>(self), const_cast<char*>("--flood"), portText.data(), countText.data(),
                       partialText.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, self, nullptr, nullptr, arguments, environ) != 0) return -1;
  return child;
}

// Rounds of hostile connections, each waited for until the server's threads
// and descriptors are back where they were; the resident size after each.
int RunRounds(const char* self, uint16_t port, NetworkManager& manager) {
  constexpr int kRounds = 7;
  constexpr int kConnections = 2100;
  constexpr double kBoundMB = 30;
  const size_t baseThreads = CountEntries("/proc/self/task");
  const size_t baseDescriptors = CountEntries("/proc/self/fd");
  const long startKiB = ResidentKiB();
  std::printf("\nResident size after rounds of %d hostile connections (settled: threads and descriptors back)\n",
              kConnections);
  std::printf("%-6s %10s %12s %9s %12s\n", "round", "RSS MB", "vs round 1", "settle s", "connections");
  std::vector<double> sizes;
  bool settledAll = true;
  for (int round = 1; round <= kRounds; ++round) {
    pid_t child = SpawnFlood(self, port, kConnections, 256 * 1024);
    if (child <= 0) return 1;
    int status = 0;
    waitpid(child, &status, 0);
    const auto start = Clock::now();
    bool settled = false;
    while (Clock::now() - start < std::chrono::seconds(60)) {
      if (CountEntries("/proc/self/task") <= baseThreads && CountEntries("/proc/self/fd") <= baseDescriptors &&
          manager.Connections().empty()) {
        settled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    settledAll = settledAll && settled;
    const double settleSeconds = Seconds(Clock::now() - start);
    // Memory handed back a moment after the last thread ended counts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sizes.push_back(double(ResidentKiB()) / 1024.0);
    std::printf("%-6d %10.1f %+12.1f %9.2f %12zu%s\n", round, sizes.back(), sizes.back() - sizes.front(),
                settleSeconds, manager.Connections().size(), settled ? "" : "  (not settled)");
  }
  // Least-squares slope over the rounds.
  double meanX = 0, meanY = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    meanX += double(i + 1);
    meanY += sizes[i];
  }
  meanX /= double(sizes.size());
  meanY /= double(sizes.size());
  double num = 0, den = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    num += (double(i + 1) - meanX) * (sizes[i] - meanY);
    den += (double(i + 1) - meanX) * (double(i + 1) - meanX);
  }
  double worst = 0;
  for (double size : sizes) worst = std::max(worst, size - sizes.front());
  std::printf("slope %+.2f MB per round; largest rise over round 1 %+.1f MB (target: at most %.0f MB) %s\n", num / den,
              worst, kBoundMB, worst <= kBoundMB ? "met" : "MISSED");
  std::printf("before the rounds %.1f MB, after the last %.1f MB: %+.1f MB held\n", double(startKiB) / 1024.0,
              sizes.back(), sizes.back() - double(startKiB) / 1024.0);
  return settledAll ? 0 : 1;
}

// The good prober's round trips with and without the flood.
int RunLoad(const char* self, uint16_t port) {
  auto waiter = std::make_shared<ProbeWaiter>();
  auto probeOnce = [&](uint64_t nonce, std::vector<double>& micros) {
    const auto start = Clock::now();
    auto connection = std::make_shared<TcpConnection>();
    connection->SetListener(waiter);
    if (!connection->Connect("::1", port, 2000, "")) return false;
    connection->Send(RawPacket(kDiscoveryProbeRequestPacketType, MakeDiscoveryProbePayload(nonce, "bench-device")));
    bool ok = ValidateDiscoveryProbeResponse(waiter->WaitFor(std::chrono::seconds(5)), nonce, "bench-device");
    connection->Close();
    if (ok) micros.push_back(Seconds(Clock::now() - start) * 1e6);
    return ok;
  };
  std::vector<double> quiet;
  int quietFailures = 0;
  for (int i = 0; i < 500; ++i) quietFailures += !probeOnce(uint64_t(i) + 5000, quiet);

  const long baseRss = ResidentKiB();
  const size_t baseThreads = CountEntries("/proc/self/task");
  const size_t baseDescriptors = CountEntries("/proc/self/fd");
  pid_t child = SpawnFlood(self, port, 2000, 4);
  if (child <= 0) return 1;
  std::atomic<bool> flooding{true};
  long peakRss = baseRss;
  size_t peakThreads = baseThreads, peakDescriptors = baseDescriptors;
  std::thread sampler([&] {
    while (flooding) {
      peakRss = std::max(peakRss, ResidentKiB());
      peakThreads = std::max(peakThreads, CountEntries("/proc/self/task"));
      peakDescriptors = std::max(peakDescriptors, CountEntries("/proc/self/fd"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<double> loaded;
  int loadedFailures = 0;
  std::atomic<bool> childDone{false};
  std::thread reaper([&] {
    int status = 0;
    waitpid(child, &status, 0);
    childDone = true;
  });
  for (uint64_t nonce = 9000; !childDone || loaded.size() + size_t(loadedFailures) < 200; ++nonce) {
    loadedFailures += !probeOnce(nonce, loaded);
  }
  reaper.join();
  flooding = false;
  sampler.join();

  const ProbeFigures a = Percentiles(quiet, quietFailures), b = Percentiles(loaded, loadedFailures);
  std::printf("\nProbe round trip while 2,000 hostile connections come and go (second process)\n");
  std::printf("%-12s %10s %10s %8s %9s\n", "", "p50 us", "p99 us", "probes", "failures");
  std::printf("%-12s %10.1f %10.1f %8d %9d\n", "no load", a.p50, a.p99, a.probes, a.failures);
  std::printf("%-12s %10.1f %10.1f %8d %9d\n", "under load", b.p50, b.p99, b.probes, b.failures);
  std::printf("ratio (load / none): p50 %.2f, p99 %.2f\n", b.p50 / a.p50, b.p99 / a.p99);
  std::printf("server peak during the flood: RSS %ld KiB (+%ld), threads %zu (+%zu), descriptors %zu (+%zu)\n",
              peakRss, peakRss - baseRss, peakThreads, peakThreads - baseThreads, peakDescriptors,
              peakDescriptors - baseDescriptors);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--flood") == 0) {
    return Flood(uint16_t(std::atoi(argv[2])), std::atoi(argv[3]), size_t(std::atoll(argv[4])));
  }
  const bool loadOnly = argc == 2 && std::strcmp(argv[1], "--load") == 0;
  auto receiver = std::make_shared<Receiver>();
  NetworkManager manager;
  manager.SetListener(receiver);
  NetworkConfig config;
  config.localId = "bench-device";
  config.enableMulticast = false;
  if (!manager.Start(config)) return 1;
  const uint16_t port = manager.LocalTcpPort();
  if (loadOnly) {
    int result = RunLoad(argv[0], port);
    result = RunRounds(argv[0], port, manager) || result;
    manager.Stop();
    return result;
  }

  std::printf("Framed packets over loopback TCP against a raw TCP stream of the same bytes\n");
  std::printf("%-8s %12s %12s %12s %12s %8s\n", "payload", "framed MB/s", "framed pk/s", "raw MB/s", "raw pk/s",
              "ratio");
  const struct {
    const char* name;
    size_t size;
    int count;
  } sizes[] = {{"1 KiB", 1024, 200000}, {"64 KiB", 64 * 1024, 6000}, {"1 MiB", 1 << 20, 400}};
  for (const auto& item : sizes) {
    FramedSeconds(port, *receiver, item.size, item.count / 10);  // warm-up
    double framedBest = 1e9, rawBest = 1e9;
    for (int round = 0; round < 3; ++round) {
      framedBest = std::min(framedBest, FramedSeconds(port, *receiver, item.size, item.count));
      rawBest = std::min(rawBest, RawStreamSeconds(item.size, item.count));
    }
    const double megabytes = double(item.size) * item.count / 1e6;
    std::printf("%-8s %12.0f %12.0f %12.0f %12.0f %8.2f\n", item.name, megabytes / framedBest,
                item.count / framedBest, megabytes / rawBest, item.count / rawBest, rawBest / framedBest);
  }

  // Connect plus probe: a new connection, a "VXPQ" request, the "VXPR" answer, close.
  constexpr int kRounds = 2000;
  auto waiter = std::make_shared<ProbeWaiter>();
  auto probeOnce = [&](uint64_t nonce) {
    auto connection = std::make_shared<TcpConnection>();
    connection->SetListener(waiter);
    if (!connection->Connect("::1", port, 2000, "")) return false;
    connection->Send(RawPacket(kDiscoveryProbeRequestPacketType, MakeDiscoveryProbePayload(nonce, "bench-device")));
    bool ok = ValidateDiscoveryProbeResponse(waiter->Wait(), nonce, "bench-device");
    connection->Close();
    return ok;
  };
  for (int i = 0; i < 100; ++i) probeOnce(uint64_t(i));
  auto start = Clock::now();
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) failures += !probeOnce(uint64_t(i) + 1000);
  const double probeMicros = Seconds(Clock::now() - start) * 1e6 / kRounds;

  // The same exchange over plain sockets: connect, 44 bytes out, echoed back, close.
  RawListener echo;
  std::atomic<bool> stop{false};
  std::thread echoer([&] {
    std::vector<uint8_t> bytes(44);
    while (!stop) {
      int fd = accept(echo.fd, nullptr, nullptr);
      if (fd < 0) break;
      if (ReceiveAll(fd, bytes.data(), bytes.size())) SendAll(fd, bytes.data(), bytes.size());
      close(fd);
    }
  });
  auto rawOnce = [&] {
    std::vector<uint8_t> bytes(44, 1);
    int fd = RawConnect(echo.port);
    SendAll(fd, bytes.data(), bytes.size());
    ReceiveAll(fd, bytes.data(), bytes.size());
    close(fd);
  };
  for (int i = 0; i < 100; ++i) rawOnce();
  start = Clock::now();
  for (int i = 0; i < kRounds; ++i) rawOnce();
  const double rawMicros = Seconds(Clock::now() - start) * 1e6 / kRounds;
  stop = true;
  shutdown(echo.fd, SHUT_RDWR);
  echoer.join();

  std::printf("\nConnect + probe round trip: %.1f us (raw connect + echo %.1f us), ratio %.2f, failures %d\n",
              probeMicros, rawMicros, probeMicros / rawMicros, failures);
  int loadResult = RunLoad(argv[0], port);
  loadResult = RunRounds(argv[0], port, manager) || loadResult;
  manager.Stop();
  return failures == 0 && loadResult == 0 ? 0 : 1;
}
