// What the benchmarks share: child programs, a private Xvfb, CPU time, a
// plain loopback TCP connection.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace ZolmarenScreen::Bench {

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

}  // namespace ZolmarenScreen::Bench
