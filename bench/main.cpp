// velmira-bench: load generator and measurements for velmira-server (see --help).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchOptions.h"
#include "BenchReport.h"
#include "LoadGenerator.h"
#include "SendFloor.h"
#include "harness/ServerProcess.h"

namespace velmira::bench {
namespace {

// Runs the phases in order and prints the report. Returns 0, or 1 when the join burst did not
// complete; other failures leave as exceptions, which main turns into 1.
int Run(const BenchOptions& options) {
  // Declared before the generator and so destroyed after it: the client connections close before
  // the server is ended.
  std::unique_ptr<harness::ServerProcess> server;
  int port = options.port;
  int pid = options.serverPid;
  // Port 0 means that no running server was named, so one is started here, and its port and pid
  // replace those from the options.
  if (port == 0) {
    // The server takes its send path from its environment.
    if (options.sendPath == "plain") {
      ::setenv("VELMIRA_NO_IO_URING", "1", 1);
    } else {
      ::unsetenv("VELMIRA_NO_IO_URING");
    }
    const std::string path =
        options.serverPath.empty() ? std::string(VELMIRA_SERVER_BINARY) : options.serverPath;
    // A shorter timeout is raised for the start: 3 seconds become 10, while 30 stay 30.
    const std::chrono::duration<double> startLimit(std::max(options.timeoutSeconds, 10.0));
    // Flood control would pace the load to what a person types: the figures are the server's own.
    server = std::make_unique<harness::ServerProcess>(harness::ServerStart{
        .binary = path,
        .password = options.password,
        .settings = "CommandsPerSecond=0\n",
        .startLimit = std::chrono::duration_cast<std::chrono::milliseconds>(startLimit)});
    port = server->Port();
    pid = server->Pid();
    // The server goes to CPU 0 and this process (pid 0) to CPU 1, so that they do not compete for
    // one core. A refusal is reported but does not end the run.
    if (options.pin && !(harness::PinToCpu(pid, 0) && harness::PinToCpu(0, 1))) {
      std::fprintf(stderr, "velmira-bench: --pin: the system refused; running unpinned\n");
    }
  }

  BenchReport report;
  report.clients = options.clients;
  report.sendPath = options.sendPath;
  report.serverPid = pid;
  report.serverStarted = server != nullptr;
  LoadGenerator generator(options, options.host, port, pid);
  std::fprintf(stderr, "velmira-bench: joining %d clients on port %d (server pid %d)\n",
               options.clients, port, pid);
  // The clients joined here carry the load of the phases below, so this has to come first.
  report.join = generator.Join();
  if (options.mode == Mode::Public || options.mode == Mode::Both) {
    std::fprintf(stderr, "velmira-bench: public text, %.1f s warm-up, %.1f s measured\n",
                 options.warmupSeconds, options.durationSeconds);
    report.steady.push_back(generator.RunPublic());
  }
  if (options.mode == Mode::Private || options.mode == Mode::Both) {
    std::fprintf(stderr, "velmira-bench: private text, %.1f s warm-up, %.1f s measured\n",
                 options.warmupSeconds, options.durationSeconds);
    report.steady.push_back(generator.RunPrivate());
  }
  // The burst comes last because it adds clients of its own; the steady windows above then see
  // only the joined ones.
  if (options.joiners > 0) {
    std::fprintf(stderr,
                 "velmira-bench: join burst, %d clients joining at once while clients 0 and 1 "
                 "exchange text\n",
                 options.joiners);
    report.burst = generator.RunJoinBurst();
  }
  // The peak is a high-water mark, so one reading after the last phase covers them all. It has to
  // be read while the server still runs; for a process that cannot be sampled the peak stays
  // unset.
  if (const auto sample = harness::SampleProcess(pid)) report.peakKiB = sample->peakResidentKiB;
  report.unexpectedBytes = generator.SkippedBytes();
  // The floors serve as a comparison for the steady figures, so a run with only a burst skips
  // them. Measuring them now keeps their CPU time out of the measured windows.
  if (!report.steady.empty()) {
    report.sendFloorMicros = MeasureSendFloorMicros(options.clients, options.textBytes + 2, 0.5);
    report.batchedSendFloorMicros =
        MeasureBatchedSendFloorMicros(options.clients, options.textBytes + 2, 0.5);
  }
  // This comes before the printing, so that no report appears for a started server that died on
  // the way. A server that was already running is not checked.
  if (server && !server->Running()) throw std::runtime_error("the server ended during the run");

  // The report goes to standard output and the progress to standard error, so the JSON line can be
  // piped on its own as the first line.
  std::printf("%s\n%s", JsonLine(report).c_str(), Summary(report).c_str());
  // Flushed now so that a reader has the report before a hold begins.
  std::fflush(stdout);
  // The figures are printed even for an incomplete burst; only the exit status and this message
  // tell of it, and the hold is skipped.
  if (report.burst && !report.burst->Complete()) {
    std::fprintf(stderr,
                 "velmira-bench: join burst: %d of %d joiners had their S4 within %.1f s (%d "
                 "connected, %d accepted); still waiting: %s\n",
                 report.burst->joined, report.burst->joiners, report.burst->limitSeconds,
                 report.burst->connected, report.burst->accepted, report.burst->waiting.c_str());
    return 1;
  }
  // The generator lives until the return, so its connections stay open while this thread sleeps.
  if (options.holdSeconds > 0) {
    std::fprintf(stderr, "velmira-bench: holding the clients for %.1f s\n", options.holdSeconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.holdSeconds));
  }
  return 0;
}

}  // namespace
}  // namespace velmira::bench

int main(int argc, char** argv) {
  using namespace velmira::bench;
  BenchOptions options;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Bad options give 2, which a script can tell from the 1 of a failed run.
  if (const auto error = ParseBenchOptions(args, options)) {
    std::fprintf(stderr, "velmira-bench: %s\n", error->c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(BenchUsage().c_str(), stdout);
    return 0;
  }
  // By the time a failure is caught here, unwinding Run has already closed the clients and ended a
  // server that it started.
  try {
    return Run(options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "velmira-bench: %s\n", failure.what());
    return 1;
  }
}
