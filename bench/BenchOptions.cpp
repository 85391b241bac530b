#include "BenchOptions.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace velmira::bench {

const char* const BenchUsage = R"(Usage: velmira-bench [options]

Load generator for velmira-server. It starts a headless server (or targets a running one),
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
adds its figures and the goals of a burst that fills the server.

Options:
  --server PATH       The server to start: PATH --headless --port 0 --config <temporary file>
                      (default: the velmira-server built with this program).
  --host ADDRESS      With --port: the address of a running server (default 127.0.0.1).
  --port N            Target a running server on port N instead of starting one. It must be
                      active with no connections, and nothing else may use it meanwhile.
  --server-pid PID    With --port: the running server's process, to measure its CPU and
                      memory; without it those figures are reported as null.
  --password TEXT     With --port: the running server's moderator password, which S5 carries
                      (default "brumal", the server's default setting).
  --clients N         Connections, 1 to 100 (default 100).
  --mode MODE         public, private, both or join-burst (default public).
  --joiners N         Clients of the join burst (default: none, or with join-burst as many
                      as the server keeps beside the clients: 100 minus --clients).
  --warmup SECONDS    Steady-state time run before measuring (default 1).
  --duration SECONDS  Measured steady-state time per mode (default 10).
  --inflight N        Private mode: messages on their way at once (default 8, at most the
                      number of clients).
  --text-bytes N      Bytes of text per message, at least the sequence number (default 32).
  --timeout SECONDS   Longest wait for any expected message before the run fails (default 5).
  --burst-limit SECONDS
                      Longest time from the first connect of a join burst until every joiner
                      has its S4, before the run fails (default 30).
  --pairs N           Which sequence of random pairs the private mode draws (default 1).
  --hold SECONDS      Keep the clients connected this long after the report is printed, to
                      look at the loaded server (default 0).
  --pin               Pin the started server to CPU 0 and the generator to CPU 1.
  --quick             A short smoke run: 10 clients, both modes, 0.2 s warm-up, 1 s each,
                      then a join burst of 10. Options after --quick override it.
  --help              Show this text and exit.

Exit status: 0 when every expected message arrived; 1 when the run failed (the server could
not be started or reached, a message did not arrive in time, a join burst did not complete
within its limit, the server died); 2 for a bad command line. Missed performance goals do not
change the exit status.
)";

namespace {

template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
  if (text.empty()) return false;
  if constexpr (std::is_floating_point_v<Number>) {
    // from_chars for doubles is in GCC 12's library; keep the strict whole-text check.
    const std::string copy(text);
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return false;
    out = static_cast<Number>(value);
    return true;
  } else {
    const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
  }
}

}  // namespace

std::optional<std::string> ParseBenchOptions(const std::vector<std::string>& args,
                                             BenchOptions& options) {
  bool passwordGiven = false;
  bool clientsGiven = false;
  bool joinersGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string inlineValue;
    bool hasInline = false;
    if (arg.starts_with("--")) {
      if (const auto equals = arg.find('='); equals != std::string_view::npos) {
        inlineValue = std::string(arg.substr(equals + 1));
        hasInline = true;
        arg = arg.substr(0, equals);
      }
    }
    auto value = [&](std::string& out) -> std::optional<std::string> {
      if (hasInline) {
        out = inlineValue;
      } else if (i + 1 < args.size()) {
        out = args[++i];
      } else {
        return std::string(arg) + " needs a value";
      }
      return std::nullopt;
    };
    auto number = [&](auto& out) -> std::optional<std::string> {
      std::string text;
      if (auto error = value(text)) return error;
      if (!ParseNumber(text, out))
        return "'" + text + "' is not a valid value for " + std::string(arg);
      return std::nullopt;
    };

    std::optional<std::string> error;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--quick") {
      options.quick = true;
      options.clients = 10;
      options.mode = Mode::Both;
      options.warmupSeconds = 0.2;
      options.durationSeconds = 1.0;
      options.inflight = 4;
      options.joiners = 10;
      joinersGiven = true;
    } else if (arg == "--pin") {
      options.pin = true;
    } else if (arg == "--server") {
      error = value(options.serverPath);
    } else if (arg == "--host") {
      error = value(options.host);
    } else if (arg == "--port") {
      error = number(options.port);
    } else if (arg == "--server-pid") {
      error = number(options.serverPid);
    } else if (arg == "--password") {
      error = value(options.password);
      passwordGiven = true;
    } else if (arg == "--clients") {
      error = number(options.clients);
      clientsGiven = true;
    } else if (arg == "--joiners") {
      error = number(options.joiners);
      joinersGiven = true;
    } else if (arg == "--mode") {
      std::string text;
      error = value(text);
      if (!error) {
        if (text == "public") {
          options.mode = Mode::Public;
        } else if (text == "private") {
          options.mode = Mode::Private;
        } else if (text == "both") {
          options.mode = Mode::Both;
        } else if (text == "join-burst") {
          options.mode = Mode::JoinBurst;
        } else {
          error = "unknown mode '" + text + "' (public, private, both or join-burst)";
        }
      }
    } else if (arg == "--warmup") {
      error = number(options.warmupSeconds);
    } else if (arg == "--duration") {
      error = number(options.durationSeconds);
    } else if (arg == "--inflight") {
      error = number(options.inflight);
    } else if (arg == "--text-bytes") {
      error = number(options.textBytes);
    } else if (arg == "--timeout") {
      error = number(options.timeoutSeconds);
    } else if (arg == "--burst-limit") {
      error = number(options.burstLimitSeconds);
    } else if (arg == "--pairs") {
      error = number(options.pairs);
    } else if (arg == "--hold") {
      error = number(options.holdSeconds);
    } else {
      error = "unknown option '" + std::string(args[i]) + "' (see --help)";
    }
    if (error) return error;
  }
  if (options.help) return std::nullopt;

  if (options.port < 0 || options.port > 65535) return std::string("--port must be 0 to 65535");
  if (options.port == 0 && options.serverPid != 0) {
    return std::string("--server-pid needs --port");
  }
  if (options.port != 0 && !options.serverPath.empty()) {
    return std::string("--server and --port exclude each other");
  }
  if (options.port != 0 && !passwordGiven) options.password = "brumal";
  if (options.mode == Mode::JoinBurst) {
    if (!clientsGiven) options.clients = 2;
    if (!joinersGiven) options.joiners = MaxServerConnections - options.clients;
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
  if (options.clients + options.joiners > MaxServerConnections) {
    return "--clients plus --joiners must be at most " + std::to_string(MaxServerConnections) +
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
