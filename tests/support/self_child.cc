/*
 * Starts the running test binary again as a child and, inside that child, runs one registered body
 * in place of the tests. The SelfChild constructor packs the time limit, body name and words into
 * one string, which start_process passes in an environment variable. In the child, a global test
 * environment finds that variable during set-up, and run_task unpacks it, looks the body up in the
 * registry and exits with its result. Bodies must therefore be registered before the test
 * framework starts. Back in the parent, reap turns the process's end into a ChildEnd, which
 * SelfChild keeps because a process can be collected once.
 */
#include "support/self_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/win32_internal.h"
#include "support/win32/create_process.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;
#endif

namespace tranship::testing {

namespace {

// The child's task travels in its environment.
constexpr const char* task_variable = "TRANSHIP_CHILD_TASK";

std::map<std::string, ChildBody>& bodies() {
    // A function-local static is built on first use, so a test file can register during static
    // initialisation whatever order the files are initialised in.
    static std::map<std::string, ChildBody> registered;
    return registered;
}

// Each word as its length, a colon and its bytes: any byte but NUL may be in it.
std::string encode(const std::vector<std::string>& words) {
    std::string text;
    // {"5", "cut", "a:b"} becomes "1:53:cut3:a:b". The length says where a word stops, so colons
    // and digits inside it need no escaping, and an empty word is "0:".
    for (const std::string& word : words) text += std::to_string(word.size()) + ":" + word;
    return text;
}

// Reverses encode. Empty text gives true and no words; on false, words may already hold those read
// before the bad part.
bool decode(const std::string& text, std::vector<std::string>* words) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos || colon == at) return false;
        const std::string digits = text.substr(at, colon - at);
        if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
        const std::size_t length = std::strtoull(digits.c_str(), nullptr, 10);
        // The subtraction is on the side of the text, where the colon's position keeps it from
        // going below zero. Adding to length instead could wrap for a huge number and let it
        // through.
        if (length > text.size() - colon - 1) return false;
        words->push_back(text.substr(colon + 1, length));
        at = colon + 1 + length;
    }
    return true;
}

// What the child's test framework runs: the running test of the parent, so
// that exactly one test is selected and the environments are set up.
std::string test_filter() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // No test is current while global environments are being set up, for instance.
    if (!test) return "--gtest_filter=*";
    return std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
}

// Variables the child must not take from its parent: sharding would leave
// it no test to run, and the task is its own.
bool inherited(const std::string& entry) {
    for (const char* name : {"GTEST_SHARD_INDEX=", "GTEST_TOTAL_SHARDS=", "GTEST_SHARD_STATUS_FILE=",
                             "TRANSHIP_CHILD_TASK="}) {
        // The "=" is part of the names compared, so a variable whose name merely begins the same
        // way is still passed on.
        if (entry.size() >= std::strlen(name) && entry.compare(0, std::strlen(name), name) == 0) return false;
    }
    return true;
}

// The child's side: runs before any test, and never returns.
[[noreturn]] void run_task(const std::string& text) {
    std::vector<std::string> words;
    // The first word is the time limit and the second the body's name; the body's own words may be
    // none.
    if (!decode(text, &words) || words.size() < 2) std::_Exit(child_setup_exit_code);
    const int limit = std::atoi(words[0].c_str());
    if (limit > 0) {
        // The thread is detached because nothing joins it: it either ends the process itself or
        // disappears when the body returns and the process exits. It works even while the body is
        // stuck.
        std::thread([limit] {
            std::this_thread::sleep_for(std::chrono::seconds(limit));
            std::_Exit(child_timeout_exit_code);
        }).detach();
    }
    ChildTask task{words[1], std::vector<std::string>(words.begin() + 2, words.end())};
    const int code = run_child_task(task);
    // _Exit skips the flushing of stdio buffers as well as destructors and exit handlers, so
    // output still buffered would be lost without this.
    std::fflush(nullptr);
    // Keeps the code in the range that reap reports on both platforms: a body returning -1 ends
    // the child with 255.
    std::_Exit(code & 0xFF);
}

#ifdef _WIN32

// Host paths are UTF-8; the Win32 calls take UTF-16.
using platform::win32::narrow;
using platform::win32::widen;

std::string task_from_environment(bool* found) {
    const wchar_t* value = _wgetenv(widen(task_variable).c_str());
    *found = value != nullptr;
    return value ? narrow(value) : std::string();
}

HANDLE inheritable(const std::string& path, bool write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // An empty path stands for the null device, which is opened as existing; a named file to write
    // is created or cut to nothing. The TRUE in the security attributes lets the child inherit the
    // handle.
    return CreateFileW(path.empty() ? L"NUL" : widen(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       write && !path.empty() ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::intptr_t start_process(const ChildStart& start, const std::string& task) {
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, 32768);
    // A return equal to the buffer's size means that the path was cut short.
    if (length == 0 || length == 32768) std::abort();
    // The quotes keep a path with spaces as one argument. The string is a local, non-const one
    // because CreateProcessW may write into its command line.
    std::wstring command = L"\"" + std::wstring(self, length) + L"\" " + widen(test_filter());

    std::wstring environment;
    wchar_t* strings = GetEnvironmentStringsW();
    // The block is a run of NUL-terminated strings closed by an empty one, which ends the loop.
    for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
        if (inherited(narrow(entry))) environment += std::wstring(entry) + L'\0';
    }
    FreeEnvironmentStringsW(strings);
    environment += widen(std::string(task_variable) + "=" + task) + L'\0';
    // This second NUL is the empty string that closes the new block.
    environment += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable("", false);
    startup.hStdOutput = inheritable("", true);
    startup.hStdError = inheritable(start.error_path, true);
    PROCESS_INFORMATION process{};
    const bool handles = startup.hStdInput != INVALID_HANDLE_VALUE && startup.hStdOutput != INVALID_HANDLE_VALUE &&
                         startup.hStdError != INVALID_HANDLE_VALUE;
    const DWORD code = handles ? create_process_retrying(command.data(), CREATE_UNICODE_ENVIRONMENT,
                                                         environment.data(), nullptr, &startup, &process)
                               : ERROR_INVALID_HANDLE;
    const bool started = code == ERROR_SUCCESS;
    // A started child has its own copies, so the parent's are closed on success and failure alike.
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    if (!started) {
        std::fprintf(stderr, "cannot start a child of the test binary: Windows error %lu\n", code);
        std::abort();
    }
    CloseHandle(process.hThread);
    return reinterpret_cast<std::intptr_t>(process.hProcess);
}

// Returns false, leaving the handle open, while the process still runs. True means the handle is
// closed and must not be used again.
bool reap(std::intptr_t process, bool block, ChildEnd* end) {
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    if (WaitForSingleObject(handle, block ? INFINITE : 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    GetExitCodeProcess(handle, &code);
    // Larger codes are those of an abnormal end, such as 0xC0000005 for an access violation, and
    // become -1.
    end->exit_code = code <= 255 ? static_cast<int>(code) : -1;
    CloseHandle(handle);
    return true;
}

void kill_process(std::intptr_t process) { TerminateProcess(reinterpret_cast<HANDLE>(process), 1); }

#else

std::string task_from_environment(bool* found) {
    const char* value = std::getenv(task_variable);
    *found = value != nullptr;
    return value ? value : "";
}

std::intptr_t start_process(const ChildStart& start, const std::string& task) {
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    // readlink cuts a long path silently and adds no NUL, so a result that fills the buffer counts
    // as too long, and the resize below sets the real end.
    if (length <= 0 || static_cast<std::size_t>(length) >= self.size()) std::abort();
    self.resize(static_cast<std::size_t>(length));
    std::string filter = test_filter();
    char* argv[] = {self.data(), filter.data(), nullptr};

    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        if (inherited(*entry)) entries.push_back(*entry);
    }
    entries.push_back(std::string(task_variable) + "=" + task);
    std::vector<char*> envp;
    // Pointers are taken after the last push_back, since growing the vector would move the strings
    // they point into.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, start.error_path.empty() ? "/dev/null" : start.error_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Signals that the test process blocks or ignores are the child's as
    // any process's: a cut or a kill ends it as it would end the program.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::fflush(nullptr);
    pid_t pid = -1;
    // The error number is the return value, not errno, hence strerror(failed) below.
    const int failed = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "cannot start a child of the test binary: %s\n", std::strerror(failed));
        std::abort();
    }
    return pid;
}

// Without blocking, waitpid gives 0 while the child runs, and that yields false. Once it gives the
// pid, the system may reuse that number, so the caller must neither wait for it nor kill it again.
bool reap(std::intptr_t process, bool block, ChildEnd* end) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(static_cast<pid_t>(process), &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<pid_t>(process)) return false;
    // One of the two fields is filled: a child killed by SIGKILL leaves exit_code at -1 and sets
    // signal to 9.
    if (WIFEXITED(status)) end->exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end->signal = WTERMSIG(status);
    return true;
}

void kill_process(std::intptr_t process) { ::kill(static_cast<pid_t>(process), SIGKILL); }

#endif

// Set up before the first test: in a child, the task takes the process over.
class ChildTaskEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        bool found = false;
        const std::string task = task_from_environment(&found);
        // Does not return in a child, so no test body runs there; in the parent the variable is
        // absent and set-up goes on.
        if (found) run_task(task);
    }
};

// The constant exists to make the call during static initialisation, before the tests run. The
// framework owns the environment and deletes it.
[[maybe_unused]] const ::testing::Environment* const child_environment =
    ::testing::AddGlobalTestEnvironment(new ChildTaskEnvironment);

}  // namespace

bool register_child_body(const char* name, ChildBody body) {
    // A second registration under the same name replaces the first.
    bodies()[name] = body;
    return true;
}

int run_child_task(const ChildTask& task) {
    const auto body = bodies().find(task.body);
    return body == bodies().end() ? child_setup_exit_code : body->second(task.words);
}

SelfChild::SelfChild(const ChildStart& start) {
    // run_task reads this same order. A limit of 60, body "cut" and word "a" travel as
    // "2:603:cut1:a".
    std::vector<std::string> words = {std::to_string(start.time_limit_seconds), start.task.body};
    words.insert(words.end(), start.task.words.begin(), start.task.words.end());
    process_ = start_process(start, encode(words));
}

SelfChild::~SelfChild() {
    // After a successful reap the pid or handle is no longer this object's, so killing it could
    // hit another process.
    if (ended_) return;
    kill_process(process_);
    // Blocks until the killed child is collected, so no zombie or open handle stays behind.
    reap(process_, true, &end_);
}

ChildEnd SelfChild::wait() {
    // The result is stored, so later calls return it without touching the process.
    if (!ended_) ended_ = reap(process_, true, &end_);
    return end_;
}

bool SelfChild::ended() {
    if (!ended_) ended_ = reap(process_, false, &end_);
    return ended_;
}

ChildEnd run_self_child(const ChildStart& start) {
    SelfChild child(start);
    return child.wait();
}

}  // namespace tranship::testing
