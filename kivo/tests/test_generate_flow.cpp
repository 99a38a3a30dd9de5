// The Generate sequence without any toolkit: a view that logs what the flow
// asks of it, a batch function that records its calls and can be held open.
#include "generate_flow.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kivo::GenerateFlow;
using kivo::Message;
using kivo::MessageIcon;

// Flattens a message into one string, so that a single log comparison checks text, caption and
// icon together. Any icon other than information reads as a warning.
std::string Describe(const Message& m)
{
    return std::string(m.text) + " | " + std::string(m.caption) +
           (m.icon == MessageIcon::information ? " | information" : " | warning");
}

// The log and the two fields have no lock. They rely on the flow making every call except
// post_batch_ended on the test's own thread.
class LogView : public kivo::GenerateView {
public:
    std::string count_field = "1024";
    std::string directory_field;
    std::vector<std::string> log;

    std::string count_text() override { return count_field; }
    std::string directory_text() override { return directory_field; }
    void reject_count(const Message& m) override { log.push_back("reject: " + Describe(m)); }
    void show_message(const Message& m) override { log.push_back("box: " + Describe(m)); }
    void enable_buttons(bool enabled) override { log.push_back(enabled ? "buttons on" : "buttons off"); }
    void set_generate_text(std::string_view text) override { log.push_back("label: " + std::string(text)); }
    void show_elapsed(std::string_view text) override { log.push_back("elapsed: " + std::string(text)); }
    void start_ticking() override { log.push_back("ticking"); }
    void stop_ticking() override { log.push_back("not ticking"); }
    void focus_generate() override { log.push_back("focus Generate"); }

    // Counts the post instead of logging it: an entry written from the batch thread would race
    // with the test's own and have no fixed place in the expected order.
    void post_batch_ended() override
    {
        std::lock_guard lock(mutex_);
        ++posted_;
        posted_changed_.notify_all();
    }
    // Waits for the batch thread's post, as the window's loop would.
    void WaitForPost()
    {
        std::unique_lock lock(mutex_);
        // The predicate also covers a post made before the wait began, which a bare wait would
        // miss.
        posted_changed_.wait(lock, [this] { return posted_ > 0; });
        // Uses up one post, so that the wait after a second batch does not return on the first
        // one's.
        --posted_;
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_changed_;
    int posted_ = 0;
};

// Holds copies of the strings, so a record stays valid after the pointers passed to the call are
// gone.
struct Call {
    std::string directory;
    std::int32_t count;
    std::string module_type, module_version, ota_version;
    std::thread::id thread;
};

// Stands in for the library: records each call, answers `result` (the count
// when unset), and while `held` waits for Release before returning.
class Batch {
public:
    std::optional<std::int32_t> result;
    bool held = false;

    kivo::BatchGenerateFunction Function()
    {
        // The function captures this object by pointer, so the Batch must outlive the flow that
        // calls it.
        return [this](const char* dir, std::int32_t count, const char* type, const char* version, const char* ota) {
            std::unique_lock lock(mutex_);
            calls_.push_back({dir, count, type, version, ota, std::this_thread::get_id()});
            // WaitForCall and the held call below share one condition variable, so notify_all is
            // used to reach the right waiter.
            changed_.notify_all();
            // Returns at once when nothing is held. While it waits the mutex is free, which lets
            // WaitForCall, Release and Calls in.
            changed_.wait(lock, [this] { return !held; });
            return result.value_or(count);
        };
    }
    // Returns once any call has been recorded. Calls are not removed, so this cannot be used to
    // wait for a second one.
    void WaitForCall()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !calls_.empty(); });
    }
    void Release()
    {
        std::lock_guard lock(mutex_);
        held = false;
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so a test can inspect it while a batch thread is still
    // about.
    std::vector<Call> Calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

// A clock the test moves by hand.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    GenerateFlow::Clock Function()
    {
        // Reads `now` through the pointer at each call, so a later change by the test is seen by a
        // flow that already holds the function.
        return [this] { return now; };
    }
};

// The member order matters: the flow is built last from the other three and destroyed first, while
// the view, batch and clock it uses still exist.
struct Fixture {
    LogView view;
    Batch batch;
    FakeClock clock;
    GenerateFlow flow{view, batch.Function(), clock.Function()};

    // One press of Generate through to the end of the outcome box.
    void GenerateToTheEnd()
    {
        flow.generate();
        // A refused press leaves the flow idle and posts nothing, so waiting for a post then would
        // hang.
        if (flow.busy()) {
            view.WaitForPost();
            // Plays the part of the window's event loop, which delivers the end of the batch on
            // the window's thread.
            flow.batch_ended();
        }
    }
};

const std::string kInvalid = "reject: Count must be a whole number from 0 to 2147483647. | Kivo | warning";

TEST(CountParsing, ReadsDecimalNumbersUpToTheSignedLimit)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> count;
    };
    // The limit is the signed 32-bit maximum although the result is unsigned: 2147483648 would fit
    // the type and still has to be refused. Blanks are accepted around the digits but not between
    // them.
    const Case cases[] = {
        {"1024", 1024},
        {"0", 0},
        {"0042", 42},
        {" 12 ", 12},
        {"\t7\r\n", 7},
        {"2147483647", 2147483647u},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"0x10", std::nullopt},
        {"2147483648", std::nullopt},
        {"4294967295", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"\xef\xbc\x91\xef\xbc\x92", std::nullopt}, // full-width digits
    };
    for (const Case& c : cases)
        EXPECT_EQ(kivo::parse_count(c.text), c.count) << '"' << c.text << '"';
}

// Worked values: 754 s is 12 * 60 + 34, and 3723 s is 3600 + 2 * 60 + 3, where the minutes gain a
// leading zero once hours appear. A negative duration shows as zero.
TEST(ElapsedFormat, MinutesAndSecondsThenHours)
{
    EXPECT_EQ(kivo::format_elapsed(0s), "Elapsed 0:00");
    EXPECT_EQ(kivo::format_elapsed(59s), "Elapsed 0:59");
    EXPECT_EQ(kivo::format_elapsed(754s), "Elapsed 12:34");
    EXPECT_EQ(kivo::format_elapsed(3599s), "Elapsed 59:59");
    EXPECT_EQ(kivo::format_elapsed(3723s), "Elapsed 1:02:03");
    EXPECT_EQ(kivo::format_elapsed(-3s), "Elapsed 0:00");
}

TEST(GenerateFlow, FullSequenceInOrder)
{
    Fixture f;
    f.view.directory_field = "out";
    f.GenerateToTheEnd();

    // The label changes back before the box opens, while the buttons come on only after it has
    // been closed. The outcome box is entry 6, which the outcome test below relies on.
    const std::vector<std::string> expected{
        "buttons off",
        "label: Generating...",
        "elapsed: Elapsed 0:00",
        "ticking",
        "not ticking",
        "label: Generate",
        "box: Generate complete! | Infomation | information",
        "elapsed: ",
        "buttons on",
        "focus Generate",
    };
    EXPECT_EQ(f.view.log, expected);
    EXPECT_FALSE(f.flow.busy());
}

TEST(GenerateFlow, OneCallWithTheFieldsAndTheThreeConstantsOffTheWindowThread)
{
    struct Case {
        const char* count_text;
        const char* directory;
        std::int32_t count;
    };
    const Case cases[] = {
        {"1024", "   ", 1024}, // blanks are a directory and reach the library unchanged
        {"3", "C:\\my devices", 3},
        {"2", "D:\\\xc9\xe8\xb1\xb8", 2}, // ANSI bytes pass as they are
        {" 0042 ", "d", 42},
        {"2147483647", "d", 2147483647},
        {"0", "d", 0}, // refused by the library, not by the dialog
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count_text);
        Fixture f;
        f.view.count_field = c.count_text;
        f.view.directory_field = c.directory;
        f.GenerateToTheEnd();

        const std::vector<Call> calls = f.batch.Calls();
        // An ASSERT, because the checks below index the first call.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].directory, c.directory);
        EXPECT_EQ(calls[0].count, c.count);
        EXPECT_EQ(calls[0].module_type, "other");
        EXPECT_EQ(calls[0].module_version, "V1.0.0");
        EXPECT_EQ(calls[0].ota_version, "V1.0.0");
        // The call recorded its own thread id; a call made directly from generate() would carry
        // the id of this thread.
        EXPECT_NE(calls[0].thread, std::this_thread::get_id());
        // The flow keeps the values it sent, so \" 0042 \" is stored as 42.
        EXPECT_EQ(f.flow.count(), static_cast<std::uint32_t>(c.count));
        EXPECT_EQ(f.flow.output_directory(), c.directory);
    }
}

// Any value other than the requested count is a failure, above it as well as below. For a count of
// 0 the same comparison makes a result of 0 complete.
TEST(GenerateFlow, OutcomeIsCompleteExactlyWhenTheCountComesBack)
{
    struct Case {
        const char* count_text;
        std::int32_t result;
        const char* box;
    };
    const Case cases[] = {
        {"5", 5, "box: Generate complete! | Infomation | information"},
        {"5", -1, "box: Generate failed! | Waring | warning"},
        {"5", 4, "box: Generate failed! | Waring | warning"},
        {"5", 6, "box: Generate failed! | Waring | warning"},
        {"5", 0, "box: Generate failed! | Waring | warning"},
        {"0", 0, "box: Generate complete! | Infomation | information"},
        {"0", -1, "box: Generate failed! | Waring | warning"},
        {"2147483647", 2147483647, "box: Generate complete! | Infomation | information"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.count_text) + " -> " + std::to_string(c.result));
        Fixture f;
        f.view.count_field = c.count_text;
        f.view.directory_field = "out";
        f.batch.result = c.result;
        f.GenerateToTheEnd();
        // A full run logs ten entries; checking that first keeps the index 6 below within bounds.
        ASSERT_EQ(f.view.log.size(), 10u);
        EXPECT_EQ(f.view.log[6], c.box);
        EXPECT_EQ(f.batch.Calls().size(), 1u);
    }
}

TEST(GenerateFlow, EmptyDirectoryOnlyWarns)
{
    Fixture f;
    f.view.directory_field = "";
    // Called directly rather than through GenerateToTheEnd, because no batch starts and the press
    // is over when this returns.
    f.flow.generate();
    EXPECT_EQ(f.view.log, std::vector<std::string>{"box: Please set output directory first. | Waring | warning"});
    EXPECT_TRUE(f.batch.Calls().empty());
    EXPECT_FALSE(f.flow.busy());
}

// A failed exchange must store neither field: the first run leaves 7 and \"first\", and the bad
// count then keeps \"second\" out as well, though the directory itself would be acceptable.
TEST(GenerateFlow, InvalidCountStopsBeforeTheDirectoryAndKeepsTheLastValues)
{
    Fixture f;
    f.view.count_field = "7";
    f.view.directory_field = "first";
    f.GenerateToTheEnd();
    f.view.log.clear();

    f.view.count_field = "seven";
    f.view.directory_field = "second";
    f.flow.generate();
    EXPECT_EQ(f.view.log, std::vector<std::string>{kInvalid});
    EXPECT_EQ(f.batch.Calls().size(), 1u);
    EXPECT_EQ(f.flow.count(), 7u);
    EXPECT_EQ(f.flow.output_directory(), "first");

    // The same exchange serves Enter in a field.
    f.view.log.clear();
    EXPECT_FALSE(f.flow.update_data());
    EXPECT_EQ(f.view.log, std::vector<std::string>{kInvalid});
    f.view.count_field = "8";
    // With a good count the same exchange succeeds and takes both fields, so the directory refused
    // along with the bad count is now stored.
    EXPECT_TRUE(f.flow.update_data());
    EXPECT_EQ(f.flow.count(), 8u);
    EXPECT_EQ(f.flow.output_directory(), "second");
}

TEST(GenerateFlow, WhileTheBatchRunsTheDialogIsBusyAndNothingStartsASecondCall)
{
    Fixture f;
    f.view.directory_field = "out";
    // Set before generate() starts the batch thread, which reads it; set later, the call could
    // already have returned.
    f.batch.held = true;
    f.flow.generate();
    // Makes certain that the call is in progress before the checks on the busy state.
    f.batch.WaitForCall();

    EXPECT_TRUE(f.flow.busy());
    EXPECT_EQ(f.view.log.back(), "ticking");
    const std::size_t logged = f.view.log.size();

    // A click queued behind the first, and a stray end before the batch's own.
    f.flow.generate();
    EXPECT_EQ(f.view.log.size(), logged);

    // 65 seconds on the hand-moved clock give 1:05 without any real waiting.
    f.clock.now += 65s;
    f.flow.tick();
    EXPECT_EQ(f.view.log.back(), "elapsed: Elapsed 1:05");

    f.batch.Release();
    // The flow stays busy until batch_ended runs, so returning from the call is not enough to make
    // it idle.
    f.view.WaitForPost();
    f.flow.batch_ended();
    EXPECT_FALSE(f.flow.busy());
    EXPECT_EQ(f.view.log.back(), "focus Generate");

    // Late ticks and ends change nothing once idle.
    const std::vector<std::string> after = f.view.log;
    f.flow.tick();
    f.flow.batch_ended();
    EXPECT_EQ(f.view.log, after);
    EXPECT_EQ(f.batch.Calls().size(), 1u);

    // And the next press runs the next batch.
    f.GenerateToTheEnd();
    // Release left `held` false, so this second batch returns without being released again.
    EXPECT_EQ(f.batch.Calls().size(), 2u);
}

TEST(GenerateFlow, DestroyedWhileRunningWaitsForTheBatch)
{
    LogView view;
    Batch batch;
    batch.held = true;
    auto flow = std::make_unique<GenerateFlow>(view, batch.Function());
    view.directory_field = "out";
    flow->generate();
    batch.WaitForCall();
    // The release has to come from another thread, since reset() blocks this one until the batch
    // has returned.
    std::thread releaser([&] { batch.Release(); });
    flow.reset(); // joins the batch thread; returns only after the call did
    releaser.join();
    // The post is expected even though the flow is being destroyed. It was counted, so this wait
    // succeeds although the flow is already gone.
    view.WaitForPost();
    EXPECT_EQ(batch.Calls().size(), 1u);
}

} // namespace
