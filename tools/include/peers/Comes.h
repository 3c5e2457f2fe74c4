#pragma once
// How long a peer waits for what must come when its caller names no time: a document on a
// loopback channel, a close, a connection, a program's end. Long, since it costs time only when a
// test fails, and a loaded machine (a sanitizer's build beside other work) can take seconds over
// what a quiet one does in milliseconds. A wait that checks that nothing comes, or how soon
// something does, names its own time.

namespace peers {

inline constexpr int kComesMs = 60000;

}  // namespace peers
