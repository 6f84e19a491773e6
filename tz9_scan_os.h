// The platform under the scan service: the user's identity, the stop signal,
// the election claim, and the service channel (server and client ends).
// Windows: named mutex, named pipe with overlapped I/O, manual-reset event.
// POSIX: a lock file and a path-named stream socket in the user's private
// directory, the socket checked by peer uid, poll.
#pragma once

#include <cstddef>
#include <string>

namespace tz9_scan_os {

// Who may share one service: the names of the election and the service, and on
// Windows the user-only security descriptor. Throws std::runtime_error
// ("Token unavailable", "SID unavailable", "Session unavailable", "ACL unavailable").
// A non-empty `suffix_override` replaces the user and session part of the names;
// a non-empty `user_override` replaces the user that a client expects the server
// to run as (SID text on Windows, uid in decimal elsewhere): a test seam.
struct Identity;
Identity* identity_make(const std::string& suffix_override, const std::string& user_override = "");
void identity_free(Identity* identity);

// A manual-reset stop signal.
struct Stop;
Stop* stop_make();  // null when it cannot be made
void stop_set(Stop* stop);
// Waits up to ms (negative: without limit); true when the signal is set or
// cannot be waited on.
bool stop_wait(Stop* stop, int ms);
void stop_free(Stop* stop);

// The election claim: one holder per identity across processes; a holder that
// ends without giving it up frees it.
struct Claim;
// Null on failure, with the platform's error code; `unavailable` then names
// the cause when no claim can be had at all for this user (on POSIX, the
// private directory is refused: reported already where it was found).
Claim* claim_open(const Identity& identity, unsigned long& error, std::string& unavailable);
enum class ClaimWait { taken, stopped, failed };
// Waits until the claim is taken or the stop signal is set.
ClaimWait claim_wait(Claim* claim, Stop* stop);
void claim_release(Claim* claim);  // after taken, on the same thread
void claim_close(Claim* claim);
// How many times this process has tried to take a claim so far (a try that
// found no place for it included).
unsigned long claim_tries();

// A connected service channel.
struct Channel;
// Moves all len bytes, or fails; the whole move waits at most limit_ms and
// ends early when `stop` (may be null) is set. A peer that closes fails it.
bool channel_transfer(Channel* channel, char* data, size_t len, bool write, Stop* stop, int limit_ms);
// Whether the peer has hung up (what it sent before may still be readable).
bool channel_peer_gone(Channel* channel);

// The server end: one instance per identity, made by the holder of `claim`. Null
// on failure, with the error code; on POSIX ESTALE when the claim's file was
// removed meanwhile: the name (and with it the service) may be another owner's.
struct Server;
Server* server_make(const Identity& identity, const Claim& claim, unsigned long& error);
enum class Accept { connected, failed, exhausted, fatal };
// Waits for one client of this user; `failed` ends only this attempt, `fatal`
// the server; `exhausted`: no client can be taken now (no descriptors left,
// say), with the error code; the client stays queued.
Accept server_accept(Server* server, Stop* stop, unsigned long& error);
Channel* server_channel(Server* server);
void server_disconnect(Server* server);
void server_free(Server* server);

// The client end.
enum class Open { ok, busy, foreign, unavailable, error };
// On `ok` the channel is set; `foreign`: the server runs as another user and
// was left at once; `unavailable`: no service can be had at all for this user,
// for the reason given in `unavailable` (as for claim_open); on `error` the
// platform's error code.
Open client_open(const Identity& identity, Channel*& channel, unsigned long& error, std::string& unavailable);
// Waits a short while (at most ms) for the server to accept new clients.
void client_wait(const Identity& identity, int ms);
void channel_close(Channel* channel);

}  // namespace tz9_scan_os
