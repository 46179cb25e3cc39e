// Debian's binkd driven from tests: the configuration of a node that talks
// to one other node on the loopback address only, and binkd processes that
// never outlive the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tranship::testing {

/// Where binkd is installed (it lives in /usr/sbin, which a user's PATH may
/// lack); empty when it is not.
std::string binkd_program();

/// A TCP port of 127.0.0.1 that nothing listened on at the moment of asking.
int free_loopback_port();

struct BinkdNode {
    std::string address;       // "2:280/1", in the fidonet domain
    std::string system_name;
    std::string home;          // its configuration, log, pid file, inbound and temporary inbound
    std::string outbound;      // the fidonet domain's outbound, that of zone 2
    int port = 0;              // listened on at 127.0.0.1 when it runs as a server
    std::string peer_address;  // the one node it knows
    int peer_port = 0;
    std::string password;      // the session password, the same on both sides

    std::string config_path() const { return home + "/binkd.cfg"; }
    std::string log_path() const { return home + "/binkd.log"; }
    std::string console_path() const { return home + "/console.txt"; }
    std::string inbound() const { return home + "/inbound"; }
};

/// Makes the node's directories and writes its configuration.
void write_binkd_config(const BinkdNode& node);

/// A binkd run in its own process group. binkd forks a process per session,
/// so ending it means ending the group; the destructor does that whatever
/// state the test left it in.
class BinkdProcess {
public:
    /// Starts binkd with the arguments in the node's home, its console
    /// output going to the node's console file.
    BinkdProcess(const BinkdNode& node, const std::vector<std::string>& arguments);
    ~BinkdProcess();
    BinkdProcess(const BinkdProcess&) = delete;
    BinkdProcess& operator=(const BinkdProcess&) = delete;

    /// Whether it has not ended yet (it is not reaped until stop, so that
    /// its process group stays ours to signal).
    bool running();
    /// Waits for it to end by itself; false when the timeout passed first.
    bool wait_for_exit(std::chrono::milliseconds timeout);
    /// 0 to 255 once it exited by itself, else -1.
    int exit_code() const { return exit_code_; }
    /// Ends it and whatever it started: SIGTERM to the group, SIGKILL to the
    /// group after a grace period, then the reaping.
    void stop();

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    bool reaped_ = false;
    int exit_code_ = -1;
};

/// Waits until the file holds text; false when the time ran out or the
/// process ended first without writing it.
bool wait_for_text(const std::string& path, const std::string& text, BinkdProcess& process,
                   std::chrono::milliseconds timeout);

}  // namespace tranship::testing
