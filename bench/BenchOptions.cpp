#include "BenchOptions.h"

#include <CLI/CLI.hpp>
#include <map>

#include "options/CommandLine.h"

namespace velmira::bench {
namespace {

constexpr const char* Description =
    R"(Load generator for velmira-server. It starts a headless server (or targets a running one),
joins the clients one at a time (each join holds the server for its 100 ms pause, so joining
is measured apart), then runs the steady state for a fixed time:

  public   rounds of public text (C2): one client sends, and the next round starts only when
           every connection, the sender's included, has received that round's S3. The sender
           moves to the next client each round. A round's latency runs from the send to the
           last receipt.
  private  private text (C4) between random pairs: a message's latency runs from the send to
           its S8 at the target. Several messages are on their way at once (--inflight), each
           from a different sender.
  both     public, then private, on the same clients.
  join-burst
           no steady state, only a join burst (below); --clients defaults to 2 here.

Join burst (--mode join-burst, or --joiners N after a steady state): clients 0 and 1 send
text in turn every 20 ms, public (C2) and private (C4) alternately, each waiting for its last
message to arrive before it sends again (a turn that finds it waiting is held back); 0.2 s
later the joiners connect at once, without waiting for each other, and each sends C1 as soon
as its connection is up. A joiner has joined when an S4 naming its own nick has arrived (S5,
and S2 and S3 for the others, arrive around it). Reported: the time from the first connect
until every joiner was connected, had its first bytes (S5: the server has accepted it), half
of them had joined, and all had joined; and the latency of the text sent while the burst
lasted, from the send to its S3 or S8 at the other client. The server keeps at most 100
connections, so the clients and the joiners together are at most 100: with 2 clients, 98
joiners. When not every joiner has joined within --burst-limit, the run reports how many did
and fails.

Deliveries are counted by finding each expected message's exact bytes in the stream of its
connection (every text carries a sequence number), never by counting reads.

It prints one JSON line, then a summary: rounds (or messages) and deliveries per second,
latency p50/p99/max, the server's CPU seconds per million deliveries over the measured window
(utime+stime from /proc/PID/stat), the server's resident memory idle, after the first join and
after the last, the memory per added connection, and the server's peak resident memory (VmHWM).
Last it measures the CPU time of one small send on a loopback connection of its own: the floor
under the server's CPU per delivery on this machine (after a steady state only). A join burst
adds its figures and the goals of a burst that fills the server.)";

constexpr const char* Footer =
    R"(Exit status: 0 when every expected message arrived; 1 when the run failed (the server could
not be started or reached, a message did not arrive in time, a join burst did not complete
within its limit, the server died); 2 for a bad command line. Missed performance goals do not
change the exit status.)";

// Serves both as the list of names that --mode accepts and as the lookup from name to Mode, so a
// mode added here is known to both at once.
const std::map<std::string, Mode> ModesByName = {{"public", Mode::Public},
                                                 {"private", Mode::Private},
                                                 {"both", Mode::Both},
                                                 {"join-burst", Mode::JoinBurst}};

// A short smoke run; the options given with it override it.
void Quick(BenchOptions& options) {
  // Writes only the fields of the smoke run; the others keep what they had. The values must pass
  // the later checks together: 4 in flight fit 10 clients, and 10 clients plus 10 joiners stay
  // under the connection limit. An override can break that: --quick --clients 3 is refused unless
  // --inflight is lowered too, since 4 is more than 3.
  options.quick = true;
  options.clients = 10;
  options.mode = Mode::Both;
  options.warmupSeconds = 0.2;
  options.durationSeconds = 1.0;
  options.inflight = 4;
  options.joiners = 10;
}

void AddOptions(CLI::App& app, BenchOptions& options) {
  options::Configure(app, "velmira-bench [options]", 22);
  app.description(Description);
  app.footer(Footer);
  const CLI::Validator decimal = options::Decimal();
  app.add_option("--server", options.serverPath,
                 "The server to start: PATH --headless --port 0 --config <temporary file>\n"
                 "(default: the velmira-server built with this program).")
      ->option_text("PATH");
  app.add_option("--host", options.host,
                 "With --port: the address of a running server (default 127.0.0.1).")
      ->option_text("ADDRESS");
  app.add_option("--port", options.port,
                 "Target a running server on port N instead of starting one. It must be\n"
                 "active with no connections, and nothing else may use it meanwhile.")
      ->option_text("N")
      ->transform(decimal);
  app.add_option("--server-pid", options.serverPid,
                 "With --port: the running server's process, to measure its CPU and\n"
                 "memory; without it those figures are reported as null.")
      ->option_text("PID")
      ->transform(decimal);
  app.add_option("--password", options.password,
                 "With --port: the running server's moderator password, which S5 carries\n"
                 "(default \"brumal\", the server's default setting).")
      ->option_text("TEXT");
  app.add_option("--clients", options.clients, "Connections, 1 to 100 (default 100).")
      ->option_text("N")
      ->transform(decimal);
  app.add_option_function<std::string>(
         "--mode", [&options](const std::string& name) { options.mode = ModesByName.at(name); },
         "public, private, both or join-burst (default public).")
      ->option_text("MODE")
      ->check(CLI::IsMember(ModesByName));
  app.add_option("--joiners", options.joiners,
                 "Clients of the join burst (default: none, or with join-burst as many\n"
                 "as the server keeps beside the clients: 100 minus --clients).")
      ->option_text("N")
      ->transform(decimal);
  app.add_option("--warmup", options.warmupSeconds,
                 "Steady-state time run before measuring (default 1).")
      ->option_text("SECONDS");
  app.add_option("--duration", options.durationSeconds,
                 "Measured steady-state time per mode (default 10).")
      ->option_text("SECONDS");
  app.add_option("--inflight", options.inflight,
                 "Private mode: messages on their way at once (default 8, at most the\n"
                 "number of clients).")
      ->option_text("N")
      ->transform(decimal);
  app.add_option("--text-bytes", options.textBytes,
                 "Bytes of text per message, at least the sequence number (default 32).")
      ->option_text("N")
      ->transform(decimal);
  app.add_option("--timeout", options.timeoutSeconds,
                 "Longest wait for any expected message before the run fails (default 5).")
      ->option_text("SECONDS");
  app.add_option("--burst-limit", options.burstLimitSeconds,
                 "Longest time from the first connect of a join burst until every joiner\n"
                 "has its S4, before the run fails (default 30).")
      ->option_text("SECONDS");
  app.add_option("--pairs", options.pairs,
                 "Which sequence of random pairs the private mode draws (default 1).")
      ->option_text("N")
      ->transform(decimal);
  app.add_option("--hold", options.holdSeconds,
                 "Keep the clients connected this long after the report is printed, to\n"
                 "look at the loaded server (default 0).")
      ->option_text("SECONDS");
  app.add_option("--send-path", options.sendPath,
                 "The started server's send path: uring (io_uring, its default) or plain\n"
                 "(one send() per message, as where io_uring cannot be set up).")
      ->option_text("PATH")
      ->check(CLI::IsMember({"uring", "plain"}));
  app.add_flag("--pin", options.pin, "Pin the started server to CPU 0 and the generator to CPU 1.");
  // Applied where it stands; every other option is applied once the whole line is read, so the
  // options given with --quick override it wherever they stand.
  app.add_flag_callback(
         "--quick", [&options] { Quick(options); },
         "A short smoke run: 10 clients, both modes, 0.2 s warm-up, 1 s each,\n"
         "then a join burst of 10. Options given with --quick override it.")
      ->trigger_on_parse();
  app.add_flag("-h,--help", options.help, "Show this text and exit.");
}

}  // namespace

// Parses nothing: the options struct exists only because AddOptions needs fields to bind to. Going
// through AddOptions keeps the help text in step with what the parser accepts.
std::string BenchUsage() {
  CLI::App app("", "velmira-bench");
  BenchOptions unused;
  AddOptions(app, unused);
  return app.help();
}

std::optional<std::string> ParseBenchOptions(const std::vector<std::string>& args,
                                             BenchOptions& options) {
  CLI::App app("", "velmira-bench");
  AddOptions(app, options);
  if (auto error = options::Parse(app, args)) return error;
  if (options.help) return std::nullopt;

  if (options.port < 0 || options.port > 65535) return std::string("--port must be 0 to 65535");
  if (options.port == 0 && options.serverPid != 0) {
    return std::string("--server-pid needs --port");
  }
  if (options.port != 0 && !options.serverPath.empty()) {
    return std::string("--server and --port exclude each other");
  }
  if (options.port != 0 && app.count("--password") == 0) options.password = "brumal";
  if (options.mode == Mode::JoinBurst) {
    // Two clients that chat and the server filled beside them; --quick keeps its own joiners.
    if (app.count("--clients") == 0) options.clients = 2;
    if (app.count("--joiners") == 0 && !options.quick) {
      options.joiners = MaxConnections - options.clients;
    }
  }
  if (options.clients < 1 || options.clients > 100) {
    return std::string("--clients must be 1 to 100 (the server numbers at most 100 users)");
  }
  if (options.joiners < 0 || (options.mode == Mode::JoinBurst && options.joiners == 0)) {
    return std::string("--joiners must be 1 or more with join-burst, 0 or more otherwise");
  }
  if (options.joiners > 0 && options.clients < 2) {
    return std::string("a join burst needs at least 2 clients, the two that exchange text");
  }
  if (options.clients + options.joiners > MaxConnections) {
    return "--clients plus --joiners must be at most " + std::to_string(MaxConnections) +
           ": the server keeps no more connections and closes the next at once";
  }
  if (options.mode != Mode::JoinBurst &&
      (options.inflight < 1 || options.inflight > options.clients)) {
    return std::string("--inflight must be 1 to the number of clients");
  }
  if (!(options.warmupSeconds >= 0) || !(options.holdSeconds >= 0) ||
      !(options.durationSeconds > 0) || !(options.timeoutSeconds > 0) ||
      !(options.burstLimitSeconds > 0)) {
    return std::string(
        "--warmup and --hold must be 0 or more; --duration, --timeout and --burst-limit more "
        "than 0");
  }
  if (options.textBytes < 0 || options.textBytes > 60000) {
    return std::string("--text-bytes must be 0 to 60000");
  }
  return std::nullopt;
}

}  // namespace velmira::bench
