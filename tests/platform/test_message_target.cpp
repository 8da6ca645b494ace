// Message targets: order of delivery, posting from other threads, dead
// targets, and errors thrown by a handler.
#include "uMessageTarget.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

// Posts messages to a target's handle and checks what its handler receives once
// ProcessPendingMessages runs. The handlers note each arrival in local variables, which are
// compared after the queue has been worked off. Here two threads post under different message
// numbers, so each sequence can be checked by itself; how the two interleave is left open.
TEST(MessageTarget, MessagesFromSeveralThreads_ArriveInPostingOrderPerThread)
{
    TMessageTarget target;
    std::vector<LPARAM> first, second;
    target.SetHandler(
        [&](UINT Msg, WPARAM, LPARAM l) { (Msg == 1 ? first : second).push_back(l); });
    std::thread a([&] {
        for (int i = 0; i < 500; ++i)
            PostMessage(target.Handle(), 1, 0, i);
    });
    std::thread b([&] {
        for (int i = 0; i < 500; ++i)
            PostMessage(target.Handle(), 2, 0, i);
    });
    a.join();
    b.join();
    ProcessPendingMessages();
    ASSERT_EQ(first.size(), 500u);
    ASSERT_EQ(second.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(first[i], i);
        EXPECT_EQ(second[i], i);
    }
}

TEST(MessageTarget, DestroyedTarget_RefusesMessagesAndDropsQueuedOnes)
{
    int handled = 0;
    auto target = std::make_unique<TMessageTarget>();
    target->SetHandler([&](UINT, WPARAM, LPARAM) { ++handled; });
    const HWND h = target->Handle();
    EXPECT_TRUE(PostMessage(h, MM_WIM_DATA, 0, 0));
    target.reset();
    // The handle value outlives its target. Posting to it now reports failure, and the message
    // accepted earlier must not reach the handler, whose counter stays 0.
    EXPECT_FALSE(PostMessage(h, MM_WIM_DATA, 0, 0));
    EXPECT_FALSE(PostMessage(nullptr, MM_WIM_DATA, 0, 0));
    ProcessPendingMessages();
    EXPECT_EQ(handled, 0);
}

TEST(MessageTarget, HandlerThatThrows_LosesOnlyItsMessage)
{
    TMessageTarget target;
    std::vector<LPARAM> seen;
    // The second of three messages throws, so the third shows whether delivery goes on after an
    // error.
    target.SetHandler([&](UINT, WPARAM, LPARAM l) {
        if (l == 2)
            throw std::range_error("value out of range");
        seen.push_back(l);
    });
    for (LPARAM l = 1; l <= 3; ++l)
        PostMessage(target.Handle(), MM_WOM_DONE, 0, l);
    // The capture has to start before the messages are handled, because the text of the exception
    // is expected on stderr during that call.
    testing::internal::CaptureStderr();
    ProcessPendingMessages();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, (std::vector<LPARAM>{1, 3}));
    EXPECT_NE(err.find("value out of range"), std::string::npos) << err;
}
