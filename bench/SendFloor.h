// What one delivery cannot cost less than on this machine: the CPU time of one small send() on a
// loopback TCP connection with TCP_NODELAY, which the server makes once per delivery. Measured
// inside the generator, between connection pairs of its own, with nobody asleep on the
// receiving side (so no wake-up is paid): a lower bound for the server's CPU per delivery.
#pragma once

#include <optional>

namespace velmira::bench {

// Median CPU microseconds of one send of `bytes` bytes, over about `seconds` of rounds that each
// send once on every one of `connections` connections; nothing when loopback is unusable.
std::optional<double> MeasureSendFloorMicros(int connections, int bytes, double seconds);

// The same rounds, each handed to the system as one io_uring submission of a send per
// connection, as the server's batched sends do: the floor of its io_uring path. Nothing when
// io_uring cannot be set up.
std::optional<double> MeasureBatchedSendFloorMicros(int connections, int bytes, double seconds);

}  // namespace velmira::bench
