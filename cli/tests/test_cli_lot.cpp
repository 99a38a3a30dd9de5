// Burning a lot as stations do: pseudo-terminals stand in for devices, a
// reader thread per terminal keeps every byte that arrives, and the lot's
// journal must account for each of them.
#include "cli_runner.h"
#include "lot_fixture.h"
#include "pseudo_terminal.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <poll.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace keyloom::cli::test {
namespace {

using keyloom::test::FakeBatch;
using keyloom::test::TempDir;
using keyloom::test::write_fake_batch;
namespace fs = std::filesystem;

constexpr std::size_t kFrame = 8 + kKeyBlobSize; // the default format

// A device on COMn: a pseudo-terminal whose far end a thread reads
// continuously (the next burn's purge would drop what nobody read).
class Device {
public:
    Device(const fs::path& config, int com)
    {
        keyloom::test::link_port(keyloom::test::ports_folder(config), com, pty_.name());
        reader_ = std::thread([this] {
            while (!stop_) {
                pollfd p{pty_.master(), POLLIN, 0};
                if (::poll(&p, 1, 5) <= 0)
                    continue;
                char buffer[4096];
                const auto n = ::read(pty_.master(), buffer, sizeof buffer);
                if (n > 0) {
                    const std::lock_guard lock(mutex_);
                    got_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        });
    }
    ~Device()
    {
        stop_ = true;
        reader_.join();
    }
    std::size_t frames(std::size_t frame)
    {
        const std::lock_guard lock(mutex_);
        return got_.size() / frame;
    }
    // What arrived, once at least `size` bytes have: a test waits for a run's
    // bytes before the next open's purge (bounded, against a hang).
    std::string wait_for(std::size_t size)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (got_.size() >= size || std::chrono::steady_clock::now() > deadline)
                    return got_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // What arrived, once the line has been quiet for a moment.
    std::string received()
    {
        std::size_t last = static_cast<std::size_t>(-1);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::lock_guard lock(mutex_);
            if (got_.size() == last)
                return got_;
            last = got_.size();
        }
    }

private:
    keyloom::test::PseudoTerminal pty_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string got_;
    std::thread reader_;
};

std::string frame_of(const FakeBatch& batch, std::size_t i)
{
    return batch.ids[i] + std::string(reinterpret_cast<const char*>(batch.blobs[i].data()), kKeyBlobSize);
}

struct Station {
    TempDir config;
    std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + config.path().string()}; }
};

CliResult run_in(const Station& station, std::vector<std::string> args, std::vector<std::string> more_env = {},
                 std::string input = {})
{
    CliRun run;
    run.args = std::move(args);
    run.env = station.env();
    run.env.insert(run.env.end(), more_env.begin(), more_env.end());
    run.input = std::move(input);
    return run_cli(run);
}

nlohmann::json lot_status(const fs::path& lot, int& status)
{
    const auto r = run_cli({"lot", "status", lot.string(), "--json"});
    status = r.status;
    return nlohmann::json::parse(r.out);
}

// A station's run with its standard input held open, so a test can place
// the next unit (press Enter) when the last one has its bytes, as an
// operator does. A pseudo-terminal, unlike a real line, drops at the next
// open's purge what its far end has not taken in yet; pacing the run by
// what arrived keeps that from looking like a lost device.
class OperatedRun {
public:
    OperatedRun(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log)
    {
        std::vector<std::string> argv_text = {cli_binary().string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text = env;
        for (char** e = environ; *e != nullptr; ++e)
            env_text.emplace_back(*e);
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2];
        EXPECT_EQ(::pipe(in), 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(in[1]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out);
        input_ = in[1];
    }
    ~OperatedRun()
    {
        if (input_ >= 0)
            ::close(input_);
        if (pid_ > 0)
            wait();
    }
    void enter() { type("\n"); }
    void type(std::string_view text)
    {
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

TEST(CliLot, FourStationsShareOneLotAndEachDeviceReachesOneTerminalOnce)
{
    constexpr std::size_t kStations = 4;
    constexpr std::size_t kPerStation = 500;
    // What is tested here is who gets which device, not the disk's syncs.
    keyloom::test::use_ram_disk_for_temp();
    TempDir dir;
    const FakeBatch batch = write_fake_batch(dir.path(), kStations * kPerStation);
    Station station;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<OperatedRun>> runs;
    for (std::size_t k = 0; k < kStations; ++k) {
        const std::string com = std::to_string(k + 1);
        devices.push_back(std::make_unique<Device>(station.config.path(), static_cast<int>(k + 1)));
        runs.push_back(std::make_unique<OperatedRun>(
            std::vector<std::string>{"burn", "--lot", dir.path().string(), "--port", com, "--count",
                                     std::to_string(kPerStation), "--prompt", "--station", "bench" + com},
            station.env(), dir / ("station" + com + ".log")));
    }
    std::vector<std::size_t> placed(kStations, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (bool busy = true; busy && std::chrono::steady_clock::now() < deadline;) {
        busy = false;
        for (std::size_t k = 0; k < kStations; ++k) {
            if (placed[k] == kPerStation)
                continue;
            busy = true;
            if (devices[k]->frames(kFrame) == placed[k]) {
                runs[k]->enter();
                ++placed[k];
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (std::size_t k = 0; k < kStations; ++k)
        EXPECT_EQ(runs[k]->wait(), 0) << keyloom::test::read_bytes(dir / ("station" + std::to_string(k + 1) + ".log"));
    std::map<std::string, int> seen;
    for (auto& device : devices) {
        const std::string got = device->received();
        ASSERT_EQ(got.size() % kFrame, 0u);
        for (std::size_t at = 0; at < got.size(); at += kFrame)
            ++seen[got.substr(at, kFrame)];
    }
    ASSERT_EQ(seen.size(), batch.ids.size());
    for (std::size_t i = 0; i < batch.ids.size(); ++i)
        EXPECT_EQ(seen[frame_of(batch, i)], 1) << batch.ids[i];
    int status = -1;
    const auto json = lot_status(dir.path(), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(json["sent"], batch.ids.size());
    EXPECT_EQ(json["unburned"], 0);
}

// SIGKILL at each point of a device's burn: afterwards no device is both
// unburned and at the terminal, and every uncertain one is in doubt until
// an operator settles it.
TEST(CliLot, KilledAtEachPointOfABurnLeavesNoSentKeyUnburned)
{
    struct Case {
        const char* point;
        bool bytes_out; // the terminal has the device's bytes
        bool in_doubt;
    };
    const Case cases[] = {
        {"claiming", false, false},
        {"claimed", false, true},
        {"sending", false, true},
        {"sent", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        TempDir dir;
        const FakeBatch batch = write_fake_batch(dir.path(), 3);
        Station station;
        Device device(station.config.path(), 5);
        const std::vector<std::string> burn = {"burn", "--lot", dir.path().string(), "--port", "5"};
        ASSERT_EQ(run_in(station, burn).status, 0);
        device.wait_for(kFrame);
        CliRun run;
        run.args = burn;
        run.env = station.env();
        run.env.push_back(std::string("KEYLOOM_TEST_PAUSE_AT=") + c.point);
        run.signal = SIGKILL;
        run.signal_after = "paused at";
        const auto killed = run_cli(run);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;

        const std::string got = c.bytes_out ? device.wait_for(2 * kFrame) : device.received();
        EXPECT_EQ(got, frame_of(batch, 0) + (c.bytes_out ? frame_of(batch, 1) : ""));
        int status = -1;
        auto json = lot_status(dir.path(), status);
        EXPECT_EQ(status, c.in_doubt ? 1 : 0);
        EXPECT_EQ(json["in_doubt"], c.in_doubt ? 1 : 0);
        EXPECT_EQ(json["unburned"], c.in_doubt ? 1 : 2);
        if (c.in_doubt) {
            ASSERT_EQ(json["problems"].size(), 1u);
            EXPECT_EQ(json["problems"][0]["kind"], "in_doubt");
            EXPECT_EQ(json["problems"][0]["device"], batch.ids[1]);
            EXPECT_NE(json["problems"][0]["port"].get<std::string>().find("COM5"), std::string::npos);
            // A new run never takes a device in doubt.
            ASSERT_EQ(run_in(station, burn).status, 0);
            EXPECT_EQ(device.received().substr(got.size()), frame_of(batch, 2));
            const auto settled = run_cli({"lot", "settle", dir.path().string(), batch.ids[1],
                                          c.bytes_out ? "--sent" : "--unsent", "--note", "checked the unit"});
            EXPECT_EQ(settled.status, 0) << settled.err;
            json = lot_status(dir.path(), status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(json["unburned"], c.bytes_out ? 0 : 1);
        }
    }
}

TEST(CliLot, OperatorRunFormatsConfigurationAndRegistry)
{
    TempDir dir;
    const FakeBatch batch = write_fake_batch(dir.path(), 6);
    Station station;
    Device device(station.config.path(), 2);
    const std::string lot = dir.path().string();

    // Two units placed, then q; each placed once the last one's bytes are in.
    {
        OperatedRun run({"burn", "--lot", lot, "--port", "2", "--count", "5", "--prompt"}, station.env(),
                        dir / "operator.log");
        run.enter();
        device.wait_for(kFrame);
        run.enter();
        device.wait_for(2 * kFrame);
        run.type("q\n");
        const int status = run.wait();
        EXPECT_EQ(status, 0) << keyloom::test::read_bytes(dir / "operator.log");
    }
    const std::string log = keyloom::test::read_bytes(dir / "operator.log");
    EXPECT_NE(log.find(batch.ids[1] + " (line 3) sent to COM2"), std::string::npos) << log;
    EXPECT_NE(log.find("4 left in the lot"), std::string::npos) << log;
    EXPECT_EQ(device.received(), frame_of(batch, 0) + frame_of(batch, 1));

    // A format that does not parse claims nothing.
    auto r = run_in(station, {"burn", "--lot", lot, "--port", "2", "--format", "{nope}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, "position 1")) << r.err;

    // Port and format from the configuration file; the flags win over it.
    const fs::path config = dir / "station.xml";
    keyloom::test::write_bytes(config, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<mossbrook:Configuration>"
                                       "<Configuration><COM>2</COM><CommandFormat>{id}\\r\\n</CommandFormat>"
                                       "</Configuration></mossbrook:Configuration>\n");
    r = run_in(station, {"burn", "--lot", lot, "--config", config.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    device.wait_for(2 * kFrame + 10);
    r = run_in(station, {"burn", "--lot", lot, "--config", config.string(), "--format", "<{id}>"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = device.received();
    EXPECT_EQ(got.substr(2 * kFrame), batch.ids[2] + "\r\n<" + batch.ids[3] + ">");

    // More devices asked for than the lot holds: what is left, then exit 1.
    r = run_in(station, {"burn", "--lot", lot, "--port", "2", "--count", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, "no unburned device left")) << r.err;

    // The registry gets each sent device once.
    const std::vector<std::string> reg = {"lot", "register", lot, (dir / "r.xml").string(), "--module-type", "m",
                                          "--module-version", "V1", "--ota-version", "V2"};
    r = run_cli(reg);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "6 devices added to " + (dir / "r.xml").string() + "\n");
    r = run_cli(reg);
    EXPECT_EQ(r.out, "0 devices added to " + (dir / "r.xml").string() + "\n");
    const std::string xml = keyloom::test::read_bytes(dir / "r.xml");
    for (std::size_t i = 0; i < batch.ids.size(); ++i) {
        EXPECT_NE(xml.find("<PublicKey>" + batch.publics[i] + "</PublicKey>"), std::string::npos);
        EXPECT_NE(xml.find("<ID>" + keyloom::test::hex_of(batch.ids[i].data(), 8) + "</ID>"), std::string::npos);
    }

    // A batch never replaces the keys of a burned lot.
    const std::string keys = keyloom::test::read_bytes(dir / "privateKeys.csv");
    r = run_cli({"batch", "-o", lot, "-n", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(is_error_line(r.err, "records burns")) << r.err;
    EXPECT_EQ(keyloom::test::read_bytes(dir / "privateKeys.csv"), keys);
}

} // namespace
} // namespace keyloom::cli::test
