// RtlSocket: the sockets a sink writes to: a local socket by path, or UDP and TCP by host and
// port. Every wait (connecting, room to send) is bounded by the caller; nothing raises.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline namespace kmrtl {

// A connected socket that only sends, non-blocking underneath and closed on exec. A failed
// call leaves the system's error code in LastError (ETIMEDOUT when its wait ran out).
// Not thread-safe: one owner at a time.
class TRtlSocket {
 public:
  // Waits given to Connect and Send: a bound in milliseconds, or one of these.
  static constexpr int32_t kWaitForever = -1;
  static constexpr int32_t kNoWait = 0;

  TRtlSocket() = default;
  ~TRtlSocket();
  TRtlSocket(const TRtlSocket&) = delete;
  TRtlSocket& operator=(const TRtlSocket&) = delete;

  // The local (AF_UNIX) socket at Path: a datagram socket, or a stream socket when the one at
  // Path is a stream socket (EPROTOTYPE), as syslog(3) does.
  [[nodiscard]] bool ConnectLocal(const std::string& Path);
  // Host is a name or a numeric address (IPv6 without brackets); each address it resolves to
  // is tried in turn within WaitMs altogether. The name lookup itself is not bounded.
  [[nodiscard]] bool ConnectInet(const std::string& Host, uint16_t Port, bool Stream,
                                 int32_t WaitMs);
  // Sends the pieces as one datagram, or as consecutive bytes of the stream, waiting at most
  // WaitMs for room. Sent gets the bytes the socket took: on a stream that fails or runs out of
  // time, possibly a part.
  [[nodiscard]] bool Send(std::span<const std::string_view> Pieces, int32_t WaitMs, size_t& Sent);
  // For a stream whose peer never writes: whether the peer has closed or reset it, so that a
  // send would go into a connection that is gone. False for datagram sockets.
  bool PeerClosed();
  void Close();

  bool IsOpen() const { return FHandle >= 0; }
  bool IsStream() const { return FStream; }
  int LastError() const { return FLastError; }

 private:
  bool Fail(int Error);
  int FHandle = -1;
  bool FStream = false;
  int FLastError = 0;
};

// "host", "host:port", "[address]:port", "[address]" or a bare IPv6 address into Host (without
// brackets; empty when the text gives none) and Port (DefaultPort when it gives none); false
// when a port is given that is not 1 to 65535, or a bracket is not closed.
bool SplitHostPort(std::string_view Address, uint16_t DefaultPort, std::string& Host,
                   uint16_t& Port);

// The machine's host name (gethostname), or empty.
std::string GetHostName();

}  // namespace kmrtl
