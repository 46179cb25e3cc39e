/*
 * Finds, configures, starts and stops a binkd process for tests. write_binkd_config has to run
 * before a BinkdProcess is made, since the child starts in node.home and opens its console file
 * there. BinkdProcess leaves the ended leader unreaped: running only peeks at its state,
 * wait_for_exit and wait_for_text poll through running, and stop alone reaps it, after the last
 * signal to the group.
 */
#include "support/binkd_node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include "support/child_program.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace tranship::testing {

std::string binkd_program() {
    std::string places = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The system directories are searched last, so a binkd on PATH wins.
    places += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::size_t start = 0;
    while (start <= places.size()) {
        std::size_t end = places.find(':', start);
        // The last directory has no colon after it and ends at places.size(); start then becomes
        // size + 1, which ends the loop.
        if (end == std::string::npos) end = places.size();
        const std::string directory = places.substr(start, end - start);
        if (!directory.empty()) {
            const std::string candidate = directory + "/binkd";
            // X_OK also holds for a directory that may be entered, hence the check for a regular
            // file.
            if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Returns 0 when no socket could be made or bound. The socket is closed before the return, so that
// binkd can bind the port itself.
int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel picks one that is free now
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

void write_binkd_config(const BinkdNode& node) {
    // This also makes node.home, as the parent of the inbound, and the configuration file needs
    // that directory to exist.
    fs::create_directories(node.inbound());
    fs::create_directories(node.home + "/temp");
    fs::create_directories(node.outbound);
    const std::string port = std::to_string(node.port);
    // Everything binkd would otherwise take from its defaults or from /etc
    // and /var is named here: the test must not touch the system's spool,
    // nor listen or call beyond the loopback address.
    write_host_file(node.config_path(),
                    "domain fidonet " + node.outbound + " 2\n"
                    "address " + node.address + "@fidonet\n"
                    "sysname \"" + node.system_name + "\"\n"
                    "sysop \"Tranship tests\"\n"
                    "location \"Loopback\"\n"
                    "nodeinfo TCP,BINKP\n"
                    "log " + node.log_path() + "\n"
                    "loglevel 4\n"
                    "pid-file " + node.home + "/binkd.pid\n"
                    "inbound " + node.inbound() + "\n"
                    "inbound-nonsecure " + node.inbound() + "\n"
                    "temp-inbound " + node.home + "/temp\n"
                    "iport " + port + "\n"
                    "listen 127.0.0.1:" + port + "\n"
                    "timeout 20s\n"
                    "connect-timeout 5s\n"
                    "node " + node.peer_address + "@fidonet 127.0.0.1:" + std::to_string(node.peer_port) + " " +
                        node.password + "\n");
}

BinkdProcess::BinkdProcess(const BinkdNode& node, const std::vector<std::string>& arguments) {
    ChildSetup child;
    child.words.push_back(binkd_program());
    child.words.insert(child.words.end(), arguments.begin(), arguments.end());
    child.working_dir = node.home;
    child.input = {"/dev/null", O_RDONLY};
    // O_APPEND keeps what earlier runs from the same home printed, so the console file may already
    // hold text when a run starts.
    child.output = {node.console_path(), O_WRONLY | O_CREAT | O_APPEND};
    // stop signals -pid_, which reaches the session processes only because the child leads a group
    // of its own.
    child.own_process_group = true;
    pid_ = start_child_program(std::move(child));
}

BinkdProcess::~BinkdProcess() { stop(); }

bool BinkdProcess::running() {
    if (exited_) return false;
    siginfo_t info{};
    // WNOWAIT: the ended leader stays a zombie, so its process group id
    // cannot be taken by another process before stop signals the group.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // With WNOHANG, waitid also succeeds when nothing has ended yet; si_pid is then still 0 and
    // differs from pid_.
    if (info.si_pid != pid_) return true;
    exited_ = true;
    // A child killed by a signal leaves exit_code_ at -1.
    if (info.si_code == CLD_EXITED) exit_code_ = info.si_status;
    return false;
}

bool BinkdProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        // The state is asked for before the deadline, so even a zero timeout notices a child that
        // has already ended.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void BinkdProcess::stop() {
    // The destructor calls stop as well, so a second call must do nothing: once the leader is
    // reaped, its id may belong to another process.
    if (reaped_ || pid_ <= 0) return;
    if (running()) {
        kill(-pid_, SIGTERM);
        kill(-pid_, SIGCONT);  // a stopped process acts on the SIGTERM only once continued
        wait_for_exit(std::chrono::milliseconds(2000));
    }
    // Session processes that outlived the leader go too.
    kill(-pid_, SIGKILL);
    int status = 0;
    // A signal handler can interrupt the wait, which is then repeated so that the leader is not
    // left a zombie.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool wait_for_text(const std::string& path, const std::string& text, BinkdProcess& process,
                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (host_file_exists(path) && read_host_file(path).find(text) != std::string::npos) return true;
        // The process may write the text and end between the read above and this check, so the
        // file is read once more before the answer is false.
        if (!process.running())
            return host_file_exists(path) && read_host_file(path).find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tranship::testing
