#pragma once
// For tests only: what the kernel counts of this process's own connections, for a test
// that must see how far a transfer read while nothing else shows it (its reader stopped
// for its taker, say).

namespace net::testing {

// The bytes this process has read off its connection to 127.0.0.1:`port` (all its socket
// received less what waits unread in it), the answer's head with them; -1 while there is
// no such connection.
long long bytesReadFrom(int port);

}  // namespace net::testing
