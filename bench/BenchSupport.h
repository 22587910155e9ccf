// What the benchmarks share: child programs, a private Xvfb, CPU time, a
// plain loopback TCP connection, the load average and a load of their own.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace ZolmarenScreen::Bench {

// Set by Ctrl-C or SIGTERM once EnterTwoInstanceBench ran: a run that reads
// it ends early, through the destructors that stop what it started (busy
// processes, instances, their servers, the private link).
extern volatile sig_atomic_t gBenchStop;
// The start of a benchmark that runs two instances on the private test link:
// false, with a line saying so, without root; else it leaves the session's
// display and bus behind and takes Ctrl-C and SIGTERM into gBenchStop.
bool EnterTwoInstanceBench();

// Starts a program found on the PATH with its output thrown away (its errors
// into `stderrFile` when given); its pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, const char* stderrFile = nullptr);

// Asks a child to end (SIGTERM) and waits for it.
void Stop(pid_t pid);

// A private Xvfb of the size ("1920x1080") on the first free display number
// from `firstNumber`, once it takes clients; its pid (and display), or -1.
pid_t StartXvfb(std::string* display, int firstNumber, const std::string& size = "1920x1080");

// User and system CPU time in seconds: of a usage record, and of this process.
double CpuSeconds(const rusage& usage);
double ProcessCpuSeconds();

// A plain TCP connection to [::1]:port with Nagle's algorithm off; -1 on failure.
int ConnectLoopback(uint16_t port);

// The load average, one decimal: the last minute's, or the 1, 5 and 15
// minutes' ("unknown" when it cannot be read).
std::string LoadAverage(bool allThree = false);

// Busy processes, each a shell loop, that load the machine while it lives.
class BusyLoad {
 public:
  explicit BusyLoad(int count);
  ~BusyLoad();
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

 private:
  std::vector<pid_t> pids_;
};

}  // namespace ZolmarenScreen::Bench
