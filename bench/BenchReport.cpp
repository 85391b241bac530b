#include "BenchReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmira::bench {
namespace {

// Fixed-point text, rounded to the given decimals: Number(10.24, 1) gives "10.2". The decimal
// point follows the C locale, so JsonLine depends on the program staying in a locale that uses a
// dot. Infinity and NaN would come out as words that JSON does not allow, so callers must keep
// them away.
std::string Number(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Tests whether a value is present, not whether it is non-zero: a measured 0 prints as a number,
// and only a missing measurement becomes null.
template <typename T>
std::string JsonNumber(const std::optional<T>& value, int decimals) {
  return value ? Number(static_cast<double>(*value), decimals) : "null";
}

// No rate exists for an empty time span; returning nothing keeps a division by zero from reaching
// the output as "inf".
std::optional<double> PerSecond(double count, double seconds) {
  if (seconds <= 0) return std::nullopt;
  return count / seconds;
}

// Seconds of CPU for a million deliveries: 0.6 s over 200,000 deliveries gives 3.0. Empty when the
// CPU time was not read or nothing was delivered, so neither case can pass for a cost of 0.
std::optional<double> CpuPerMillion(const SteadyResult& run) {
  if (!run.serverCpuSeconds || run.deliveries <= 0) return std::nullopt;
  return *run.serverCpuSeconds / static_cast<double>(run.deliveries) * 1e6;
}

// The mode is a C string, so it is compared by content; == would compare addresses.
const char* UnitName(const SteadyResult& run) {
  return std::strcmp(run.mode, "public") == 0 ? "rounds" : "messages";
}

// The pointer refers into report.steady and is valid only while that vector is alive and
// unchanged. Null when the run had no public part.
const SteadyResult* PublicRun(const BenchReport& report) {
  for (const auto& run : report.steady) {
    if (std::strcmp(run.mode, "public") == 0) return &run;
  }
  return nullptr;
}

// Converts KiB to decimal megabytes, the unit of the 15e6 byte goal: 10000 KiB are 10,240,000
// bytes and print as "10.2 MB".
std::string Megabytes(std::optional<long> kib) {
  return kib ? Number(static_cast<double>(*kib) * 1024 / 1e6, 1) + " MB" : "unknown";
}

}  // namespace

// Takes the vector by value because it sorts it; the caller's latencies keep their order. The
// early return is needed, as the ranks below assume at least one sample.
LatencySummary SummarizeLatency(std::vector<double> micros) {
  LatencySummary summary;
  if (micros.empty()) return summary;
  std::sort(micros.begin(), micros.end());
  auto rank = [&](double fraction) {
    // The rank counts from 1: with 7 samples p50 is ceil(3.5) = 4, the fourth smallest, at index
    // 3. No interpolation takes place, so a result is always a latency that occurred. With fewer
    // than 100 samples p99 is the largest one: for 7, ceil(6.93) = 7.
    const auto index =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(micros.size())));
    // The clamp keeps the rank within 1 and the sample count even if the product is rounded, so
    // subtracting 1 cannot wrap below zero.
    return micros[std::clamp<std::size_t>(index, 1, micros.size()) - 1];
  };
  summary.p50 = rank(0.50);
  summary.p99 = rank(0.99);
  summary.max = micros.back();
  return summary;
}

// The first connection is left out of both sides, so what the server sets up once for its first
// client is not charged to the others. From 10000 KiB with one client to 10050 with 11, the growth
// of 50 is shared by 10 connections: 5 KiB each. With one client there is nothing to divide by.
std::optional<double> KiBPerAddedConnection(const JoinResult& join) {
  if (join.clients < 2 || !join.oneClientKiB || !join.allClientsKiB) return std::nullopt;
  return static_cast<double>(*join.allClientsKiB - *join.oneClientKiB) / (join.clients - 1);
}

// The JSON is put together by hand and strings go in unescaped, so mode names and sendPath must
// hold no quotes, backslashes or control characters. Each later section starts with its own comma,
// which works because the clients field always comes first.
std::string JsonLine(const BenchReport& report) {
  std::string json = "{\"clients\":" + std::to_string(report.clients);
  json += ",\"server\":{\"pid\":" +
          (report.serverPid > 0 ? std::to_string(report.serverPid) : std::string("null"));
  json += std::string(",\"started\":") + (report.serverStarted ? "true" : "false") + "}";
  json += ",\"join\":{\"seconds\":" + Number(report.join.seconds, 3) +
          ",\"ms_per_join\":" + Number(report.join.seconds * 1000 / report.join.clients, 2) + "}";
  // The mode name becomes the key of the run's object, so two runs of the same mode in one report
  // would produce a duplicate key.
  for (const auto& run : report.steady) {
    const LatencySummary latency = SummarizeLatency(run.latencyMicros);
    const std::string unit = UnitName(run);
    json += ",\"" + std::string(run.mode) + "\":{\"seconds\":" + Number(run.seconds, 3);
    json += ",\"" + unit + "\":" + std::to_string(run.units);
    json += ",\"" + unit + "_per_second\":" +
            JsonNumber(PerSecond(static_cast<double>(run.units), run.seconds), 1);
    json += ",\"deliveries\":" + std::to_string(run.deliveries);
    json += ",\"deliveries_per_second\":" +
            JsonNumber(PerSecond(static_cast<double>(run.deliveries), run.seconds), 1);
    json += ",\"latency_us\":{\"p50\":" + Number(latency.p50, 1) +
            ",\"p99\":" + Number(latency.p99, 1) + ",\"max\":" + Number(latency.max, 1) + "}";
    json += ",\"server_cpu_seconds\":" + JsonNumber(run.serverCpuSeconds, 2);
    json += ",\"server_cpu_seconds_per_million_deliveries\":" + JsonNumber(CpuPerMillion(run), 3);
    json += ",\"generator_cpu_seconds\":" + Number(run.generatorCpuSeconds, 2) + "}";
  }
  if (const auto& burst = report.burst) {
    const LatencySummary latency = SummarizeLatency(burst->chatLatencyMicros);
    const bool chatted = !burst->chatLatencyMicros.empty();
    // With no text delivered the summary holds zeros, which would read as a perfect latency; null
    // says instead that there was none.
    auto micros = [&](double value) { return chatted ? Number(value, 1) : std::string("null"); };
    // The object is left open here; the chat part that follows closes it.
    json += ",\"join_burst\":{\"joiners\":" + std::to_string(burst->joiners) +
            ",\"connections\":" + std::to_string(report.clients + burst->joiners) +
            ",\"limit_seconds\":" + Number(burst->limitSeconds, 1) +
            ",\"connected\":" + std::to_string(burst->connected) +
            ",\"accepted\":" + std::to_string(burst->accepted) +
            ",\"joined\":" + std::to_string(burst->joined) +
            ",\"connected_seconds\":" + JsonNumber(burst->connectedSeconds, 3) +
            ",\"accepted_seconds\":" + JsonNumber(burst->acceptedSeconds, 3) +
            ",\"half_joined_seconds\":" + JsonNumber(burst->halfJoinedSeconds, 3) +
            ",\"joined_seconds\":" + JsonNumber(burst->joinedSeconds, 3);
    // The three closing braces end latency_us, chat and join_burst, in that order.
    json += ",\"chat\":{\"messages\":" + std::to_string(burst->chatLatencyMicros.size()) +
            ",\"held_back\":" + std::to_string(burst->chatHeldBack) +
            ",\"latency_us\":{\"p50\":" + micros(latency.p50) + ",\"p99\":" + micros(latency.p99) +
            ",\"max\":" + micros(latency.max) + "}}}";
  }
  json += ",\"memory_kib\":{\"idle\":" + JsonNumber(report.join.idleKiB, 0) +
          ",\"one_client\":" + JsonNumber(report.join.oneClientKiB, 0) +
          ",\"all_clients\":" + JsonNumber(report.join.allClientsKiB, 0) +
          ",\"per_added_connection\":" + JsonNumber(KiBPerAddedConnection(report.join), 2) +
          ",\"peak\":" + JsonNumber(report.peakKiB, 0) + "}";
  json += ",\"send_path\":\"" + report.sendPath + "\"";
  json += ",\"send_floor_us\":" + JsonNumber(report.sendFloorMicros, 2);
  json += ",\"batched_send_floor_us\":" + JsonNumber(report.batchedSendFloorMicros, 2);
  json += ",\"unexpected_bytes\":" + std::to_string(report.unexpectedBytes) + "}";
  return json;
}

std::string Summary(const BenchReport& report) {
  std::string text;
  const double joinMs = report.join.seconds * 1000 / report.join.clients;
  text += "joining   " + std::to_string(report.join.clients) + " clients one at a time in " +
          Number(report.join.seconds, 2) + " s (" + Number(joinMs, 1) +
          " ms a join, of which the server pauses 100 ms)\n";
  for (const auto& run : report.steady) {
    const LatencySummary latency = SummarizeLatency(run.latencyMicros);
    const bool isPublic = std::strcmp(run.mode, "public") == 0;
    text += std::string(isPublic ? "public    " : "private   ") + Number(run.seconds, 2) +
            " s: " + Number(PerSecond(static_cast<double>(run.units), run.seconds).value_or(0), 0) +
            " " + UnitName(run) + "/s, " +
            Number(PerSecond(static_cast<double>(run.deliveries), run.seconds).value_or(0), 0) +
            " deliveries/s; " + (isPublic ? "round" : "message") + " latency p50 " +
            Number(latency.p50 / 1000, 3) + " ms, p99 " + Number(latency.p99 / 1000, 3) +
            " ms, max " + Number(latency.max / 1000, 3) + " ms\n";
    text += "          server CPU " +
            (run.serverCpuSeconds
                 ? Number(*run.serverCpuSeconds, 2) + " s, " +
                       Number(CpuPerMillion(run).value_or(0), 2) + " s per million deliveries"
                 : std::string("not measured")) +
            "; generator CPU " + Number(run.generatorCpuSeconds, 2) + " s\n";
  }
  if (const auto& burst = report.burst) {
    const LatencySummary latency = SummarizeLatency(burst->chatLatencyMicros);
    // "after T s" when every joiner got there within the limit, else how many did.
    auto step = [&](const char* what, int count, const std::optional<double>& seconds) {
      return std::string(what) +
             (seconds ? " after " + Number(*seconds, 3) + " s"
                      : ": " + std::to_string(count) + " of " + std::to_string(burst->joiners) +
                            " within " + Number(burst->limitSeconds, 1) + " s");
    };
    text += "burst     " + std::to_string(burst->joiners) +
            " clients connect and join at once beside " + std::to_string(report.clients) +
            " joined (" + std::to_string(report.clients + burst->joiners) +
            " connections; the server keeps at most " + std::to_string(MaxConnections) +
            ")\n          " + step("all connected", burst->connected, burst->connectedSeconds) +
            "; " + step("all accepted (S5)", burst->accepted, burst->acceptedSeconds) +
            "\n          " +
            (burst->halfJoinedSeconds
                 ? "half joined after " + Number(*burst->halfJoinedSeconds, 3) + " s"
                 : "half joined: not within " + Number(burst->limitSeconds, 1) + " s") +
            "; " + step("all joined (S4)", burst->joined, burst->joinedSeconds) + "\n";
    text +=
        "          text during the burst, clients 0 and 1 in turn every 20 ms: " +
        std::to_string(burst->chatLatencyMicros.size()) + " messages, " +
        std::to_string(burst->chatHeldBack) +
        " turns held back while the sender's last message was on its way; latency " +
        (burst->chatLatencyMicros.empty() ? std::string("not measured")
                                          : "p50 " + Number(latency.p50 / 1000, 3) + " ms, p99 " +
                                                Number(latency.p99 / 1000, 3) + " ms, max " +
                                                Number(latency.max / 1000, 3) + " ms") +
        "\n";
  }
  const auto perConnection = KiBPerAddedConnection(report.join);
  text += "memory    server resident: idle " + Megabytes(report.join.idleKiB) + ", 1 client " +
          Megabytes(report.join.oneClientKiB) + ", " + std::to_string(report.clients) +
          " clients " + Megabytes(report.join.allClientsKiB) + " (" +
          (perConnection ? Number(*perConnection, 1) + " KiB" : std::string("unknown")) +
          " per added connection); peak " + Megabytes(report.peakKiB) + "\n";
  if (report.sendFloorMicros) {
    text += "floor     one small loopback send costs " + Number(*report.sendFloorMicros, 2) +
            " us of CPU here, with no wake-up: no server can deliver for less than " +
            Number(*report.sendFloorMicros, 2) + " s per million deliveries on this machine\n";
  }
  if (report.batchedSendFloorMicros) {
    text += "floor     the same sends in one io_uring submission a round cost " +
            Number(*report.batchedSendFloorMicros, 2) +
            " us each (server send path: " + report.sendPath + ")\n";
  }
  if (report.unexpectedBytes > 0) {
    text += "warning   " + std::to_string(report.unexpectedBytes) +
            " received bytes matched no expected message\n";
  }

  auto line = [&](const char* what, std::optional<double> value, const std::string& shown,
                  const std::string& goal, bool met) {
    char row[160];
    std::snprintf(row, sizeof row, "  %-36s %-12s %-12s %s\n", what, shown.c_str(), goal.c_str(),
                  !value ? "not measured"
                  : met  ? "met"
                         : "MISSED");
    text += row;
  };
  if (const auto& burst = report.burst) {
    if (report.clients + burst->joiners != MaxConnections) {
      text += "goals     apply to a join burst that fills the server (" +
              std::to_string(MaxConnections) + " connections); not checked\n";
    } else {
      text += "goals     (join burst of " + std::to_string(burst->joiners) + " beside " +
              std::to_string(report.clients) + " joined clients)\n";
      line("every joiner has its S4", burst->joinedSeconds.value_or(burst->limitSeconds),
           burst->joinedSeconds ? Number(*burst->joinedSeconds, 3) + " s"
                                : "> " + Number(burst->limitSeconds, 1) + " s",
           "<= 0.5 s", burst->joinedSeconds && *burst->joinedSeconds <= GoalBurstJoinedSeconds);
      std::optional<double> p99;
      if (!burst->chatLatencyMicros.empty()) p99 = SummarizeLatency(burst->chatLatencyMicros).p99;
      line("text latency p99 during the burst", p99, p99 ? Number(*p99 / 1000, 3) + " ms" : "-",
           "< 5 ms", p99 && *p99 < GoalBurstChatP99Micros);
    }
  }

  if (report.steady.empty()) return text;
  const SteadyResult* run = PublicRun(report);
  if (report.clients != GoalClients || run == nullptr) {
    text += "goals     apply to public text with " + std::to_string(GoalClients) +
            " clients; not checked\n";
    return text;
  }
  const LatencySummary latency = SummarizeLatency(run->latencyMicros);
  const double roundsPerSecond =
      PerSecond(static_cast<double>(run->units), run->seconds).value_or(0);
  text += "goals     (100 clients; measured on the machine that ran this)\n";
  const auto cpu = CpuPerMillion(*run);
  line("server CPU per million deliveries", cpu, cpu ? Number(*cpu, 2) + " s" : "-", "<= 3 s",
       cpu && *cpu <= GoalCpuSecondsPerMillion);
  line("public rounds per second", roundsPerSecond, Number(roundsPerSecond, 0), ">= 1000",
       roundsPerSecond >= GoalRoundsPerSecond);
  line("round latency p99", latency.p99, Number(latency.p99 / 1000, 3) + " ms", "< 2 ms",
       latency.p99 < GoalP99Micros);
  line("memory per added connection", perConnection,
       perConnection ? Number(*perConnection, 1) + " KiB" : "-", "<= 16 KiB",
       perConnection && *perConnection <= GoalKiBPerConnection);
  const std::optional<double> peakBytes =
      report.peakKiB ? std::optional<double>(static_cast<double>(*report.peakKiB) * 1024)
                     : std::nullopt;
  line("peak resident memory", peakBytes, Megabytes(report.peakKiB), "< 15 MB",
       peakBytes && *peakBytes < GoalPeakBytes);
  return text;
}

}  // namespace velmira::bench
