/*
 * Starts the tool in a child process, feeds it input, collects both output streams and reports how
 * it ended. The argument and environment arrays are built before the fork; afterwards the parent
 * closes the child's ends, writes the input and polls until both outputs have ended. The exit
 * status is fetched last, so a result pairs it with the output gathered until then. A failed setup
 * call throws, while a program that cannot be started shows up as status 127.
 */
#include "cli_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace keyloom::cli::test {

std::filesystem::path cli_binary()
{
    return KEYLOOM_CLI_BINARY;
}

namespace {

// Reads errno, so it must wrap the system call directly, with no other call in between.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

CliResult run_cli(const CliRun& run)
{
    std::vector<std::string> argv_text;
    // setpriv replaces itself with the tool, so the process id, signals and exit status remain
    // those of the tool.
    if (run.as_unprivileged && ::geteuid() == 0)
        argv_text = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv_text.push_back(cli_binary().string());
    argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_text, which must not change from here until the exec.
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    // An inherited NO_COLOR would let the tester's shell decide about colour; a test can still set
    // it through run.env, which is appended afterwards.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "NO_COLOR=", 9) != 0)
            env_text.emplace_back(*e);
    env_text.insert(env_text.end(), run.env.begin(), run.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec matters here: if the child kept its copy of the write end, it would never see
    // the end of its own input. The dup2 copies on 0 to 2 do not carry the flag.
    check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    // Either way fds[0] is the end the parent reads and fds[1] the child's; openpty takes no
    // flags, so close-on-exec is set separately.
    const auto channel = [](int fds[2], bool terminal) {
        if (terminal) {
            check(::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0, "openpty");
            ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
            ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        } else {
            check(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
        }
    };
    if (!run.stdout_path.empty()) {
        // A pipe that is closed at once, so only standard error is read.
        check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
    } else {
        channel(out, run.stdout_terminal);
    }
    channel(err, run.stderr_terminal);

    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(in[0], 0);
        if (!run.stdout_path.empty()) {
            const int fd = ::open(run.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // _exit, not exit: the child must not run the test program's exit handlers or flush
            // its copied buffers.
            if (fd < 0)
                ::_exit(127);
            ::dup2(fd, 1);
        } else {
            ::dup2(out[1], 1);
        }
        ::dup2(err[1], 2);
        // As a shell starts it: the runner's own ignored SIGPIPE is not inherited.
        std::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // Small inputs only: they fit the pipe, so writing first cannot block.
    std::signal(SIGPIPE, SIG_IGN);
    if (!run.input.empty())
        [[maybe_unused]] auto written = ::write(in[1], run.input.data(), run.input.size());
    ::close(in[1]);

    CliResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool signalled = false;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(run.timeout_seconds);
    bool killed = false;
    while (open > 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // The 200 ms limit brings the loop back to the deadline check even when the child prints
        // nothing.
        const int ready = ::poll(fds, 2, 200);
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents, and the read below then reports the end of
            // the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                // Searches all of the error text so far, so a marker split across two reads is
                // still found.
                if (run.signal != 0 && !signalled && result.err.find(run.signal_after) != std::string::npos) {
                    ::kill(pid, run.signal);
                    signalled = true;
                }
            } else if (n == 0 || errno != EINTR) { // a pty master reports EIO once the child is gone
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run killed at the deadline gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool is_error_line(const std::string& err, std::string_view part)
{
    // The first newline being the last character proves that there is exactly one line.
    return err.starts_with("keyloom: ") && err.ends_with('\n') && err.find('\n') == err.size() - 1 &&
           err.find(part) != std::string::npos;
}

CliResult run_cli(std::vector<std::string> args, std::string input)
{
    CliRun run;
    run.args = std::move(args);
    run.input = std::move(input);
    return run_cli(run);
}

} // namespace keyloom::cli::test
