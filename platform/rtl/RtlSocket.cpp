/*
 * Connects a send-only, non-blocking socket and writes to it, turning "would block" answers into
 * poll waits that share one deadline per call. A connect call drops the current handle, then tries
 * its candidates (socket types, or resolved addresses) until one accepts, and notes the kind in
 * FStream, on which Send and PeerClosed branch. A failed connect goes through Fail, which stores
 * the error code and closes the handle; a failed Send stores the code but leaves the handle open.
 */
#include "platform/rtl/RtlSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

inline namespace kmrtl {

namespace {

using TClock = std::chrono::steady_clock;

// The time left of a wait that started at Start: a poll timeout (-1 forever), or -1 in Left
// once a bounded wait has run out.
struct TDeadline {
  // The clock starts here, so one deadline handed to several waits is a common budget: of 500 ms,
  // a first address that takes 200 ms leaves about 300 ms for the next.
  explicit TDeadline(int32_t WaitMs) : FWaitMs(WaitMs), FStart(TClock::now()) {}
  // Milliseconds to poll; false when nothing is left.
  bool Left(int& PollMs) const {
    if (FWaitMs < 0) return (PollMs = -1), true;
    // With a wait of 0 nothing is left on the first call, so WaitFor gives up without polling.
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - FStart);
    PollMs = int(FWaitMs - spent.count());
    return PollMs > 0;
  }
  int32_t FWaitMs;
  TClock::time_point FStart;
};

// Waits for Events on Handle until the deadline; false with errno set (ETIMEDOUT).
bool WaitFor(int Handle, short Events, const TDeadline& Deadline) {
  // The time left is worked out again on each round, so a poll interrupted by a signal does not
  // stretch the wait.
  for (;;) {
    int pollMs = 0;
    if (!Deadline.Left(pollMs)) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{Handle, Events, 0};
    int r = ::poll(&p, 1, pollMs);
    // POLLERR and POLLHUP count as well: true means the socket has something to report, not that
    // the next call will succeed.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

int OpenSocket(int Family, int Type) {
  return ::socket(Family, Type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

TRtlSocket::~TRtlSocket() {
  Close();
}

bool TRtlSocket::Fail(int Error) {
  FLastError = Error;
  Close();
  return false;
}

void TRtlSocket::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
}

bool TRtlSocket::ConnectLocal(const std::string& Path) {
  Close();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The size test keeps one byte of sun_path for the terminating zero, which the zeroed struct
  // supplies. An embedded zero would cut the path short, so it is refused too.
  if (Path.empty() || Path.size() >= sizeof a.sun_path || Path.find('\0') != std::string::npos)
    return Fail(Path.empty() ? ENOENT : ENAMETOOLONG);
  std::memcpy(a.sun_path, Path.data(), Path.size());
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    FHandle = OpenSocket(AF_UNIX, type);
    if (FHandle < 0) return Fail(errno);
    FStream = type == SOCK_STREAM;
    // A local connect does not wait: the listener's backlog answers at once (EAGAIN when full).
    if (::connect(FHandle, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    // Saved before Close, which may overwrite errno. Only EPROTOTYPE moves on to the next socket
    // type; any other error ends the attempt.
    int error = errno;
    Close();
    if (error != EPROTOTYPE) return Fail(error);
  }
  return Fail(EPROTOTYPE);
}

bool TRtlSocket::ConnectInet(const std::string& Host, uint16_t Port, bool Stream, int32_t WaitMs) {
  Close();
  const TDeadline deadline(WaitMs);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = Stream ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(Port);
  int r = ::getaddrinfo(Host.empty() ? nullptr : Host.c_str(), service.c_str(), &hints, &found);
  if (r != 0) return Fail(r == EAI_SYSTEM ? errno : EHOSTUNREACH);
  int error = EHOSTUNREACH;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    FHandle = OpenSocket(ai->ai_family, ai->ai_socktype);
    if (FHandle < 0) {
      error = errno;
      continue;
    }
    FStream = Stream;
    bool ok = ::connect(FHandle, ai->ai_addr, ai->ai_addrlen) == 0;
    // When the wait runs out, errno holds ETIMEDOUT for the code below. Later addresses are still
    // tried, but then succeed only if connect completes at once.
    if (!ok && errno == EINPROGRESS && WaitFor(FHandle, POLLOUT, deadline)) {
      int soError = 0;
      socklen_t len = sizeof soError;
      // Writable only means that the attempt has ended; SO_ERROR tells how. Its code is put into
      // errno so that every failure is picked up in one place.
      ok = ::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
      if (!ok) errno = soError ? soError : errno;
    }
    if (ok) {
      ::freeaddrinfo(found);
      return true;
    }
    error = errno;
    Close();
  }
  ::freeaddrinfo(found);
  return Fail(error);
}

bool TRtlSocket::Send(std::span<const std::string_view> Pieces, int32_t WaitMs, size_t& Sent) {
  Sent = 0;
  if (FHandle < 0) {
    FLastError = ENOTCONN;
    return false;
  }
  std::vector<iovec> iov;
  iov.reserve(Pieces.size());
  size_t total = 0;
  for (std::string_view p : Pieces) {
    if (p.empty()) continue;
    iov.push_back({const_cast<char*>(p.data()), p.size()});
    total += p.size();
  }
  // A stream has nothing to do for zero bytes, whereas a datagram socket goes on to send an empty
  // datagram.
  if (FStream && total == 0) return true;
  const TDeadline deadline(WaitMs);
  size_t first = 0;
  for (;;) {
    msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(FHandle, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      Sent += size_t(n);
      if (!FStream || Sent == total) return true;  // a datagram goes whole or not at all
      // Steps past the bytes already taken. With pieces of 5 and 10 bytes and n = 8, the first is
      // used up and the second keeps its last 7 bytes for the next sendmsg.
      for (size_t left = size_t(n); left > 0 && first < iov.size();) {
        size_t take = std::min(left, iov[first].iov_len);
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
        iov[first].iov_len -= take;
        left -= take;
        if (iov[first].iov_len == 0) ++first;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      FLastError = errno;
      return false;
    }
    if (!WaitFor(FHandle, POLLOUT, deadline)) {
      FLastError = errno;
      return false;
    }
  }
}

bool TRtlSocket::PeerClosed() {
  if (FHandle < 0 || !FStream) return false;
  char probe;
  // MSG_PEEK leaves any byte in the queue; a result of 0 is the peer's orderly close.
  ssize_t n = ::recv(FHandle, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool SplitHostPort(std::string_view Address, uint16_t DefaultPort, std::string& Host,
                   uint16_t& Port) {
  constexpr auto npos = std::string_view::npos;
  // The outputs are written before the port text is checked: after a bad port, Host holds the
  // parsed host and Port the default.
  Port = DefaultPort;
  std::string_view host = Address;
  std::string_view port;
  bool hasPort = false;
  if (!Address.empty() && Address.front() == '[') {
    const size_t close = Address.find(']');
    if (close == npos) return false;
    host = Address.substr(1, close - 1);
    const std::string_view rest = Address.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else if (const size_t colon = Address.find(':');
             colon != npos && Address.find(':', colon + 1) == npos) {
    host = Address.substr(0, colon);
    port = Address.substr(colon + 1);
    hasPort = true;
  }  // more than one colon: an IPv6 address without a port
  Host = std::string(host);
  if (!hasPort) return true;
  // "host:" fails here, as its port is empty. Five digits at most keep number within 99999, so it
  // cannot overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != npos) return false;
  int number = 0;
  for (char c : port) number = number * 10 + (c - '0');
  if (number < 1 || number > 65535) return false;
  Port = uint16_t(number);
  return true;
}

std::string GetHostName() {
  // The zeroed buffer and the length less one keep the name terminated even if it is cut off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace kmrtl
