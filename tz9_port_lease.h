// Cross-process port lease: at most one holder drives a port at a time,
// whichever process it is in. Taken once, without waiting.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class Tz9PortLease {
public:
    // Holder mode: a holder thread takes the port and keeps it until destruction.
    explicit Tz9PortLease(const std::string& port);
    // same_thread: take and later release the port on the calling thread.
    Tz9PortLease(const std::string& port, bool same_thread);
    ~Tz9PortLease();
    Tz9PortLease(const Tz9PortLease&) = delete;
    Tz9PortLease& operator=(const Tz9PortLease&) = delete;

    bool acquired() const;
    // What a connection refused this lease says: "scan service and port leases
    // unavailable: " and the cause when no lease can be had at all for this
    // user, else `busy` (the port is held elsewhere).
    std::string refusal(const std::string& busy) const;

    // Longer port names are never leased: the Windows mutex name would exceed
    // the object-name limit.
    static constexpr size_t max_name_bytes = 120;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

// Test seam: a non-empty suffix gives every lease name of this copy of the
// library a part of its own, so concurrent test runs on one machine never
// refuse each other. Leases taken before keep their names; empty (the
// default) keeps the shipped names.
void tz9_port_lease_set_name_suffix(const std::string& suffix);
