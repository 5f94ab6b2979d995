#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/shortcuts.h"
#include "support/spool_drains.h"
#include "support/test_env.h"

namespace zarn {
namespace listener_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff),
            static_cast<char>((n >> 8) & 0xff), static_cast<char>(n & 0xff)};
}

// Hands out its bytes a few at a time, as a socket may.
class MemoryStream : public ByteStream {
  public:
    explicit MemoryStream(std::string in = {}, std::size_t chunk = 7)
        : in_(std::move(in)), chunk_(chunk) {}
    Result<std::size_t> read_some(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, in_.size() - pos_, chunk_});
        std::copy_n(in_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }
    Status write_all(std::string_view data) override {
        out += data;
        return {};
    }
    std::string out;

  private:
    std::string in_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

TEST(Frame, WireFormOfSenderAndBody) {
    struct Case {
        std::string from, body, wire;
    };
    const Case cases[] = {
        {"alice", "hi", std::string("\0\0\0\x16", 4) + "__REPLY_TO__:alice\nhi\n"},
        {"", "hi", std::string("\0\0\0\x03", 4) + "hi\n"},
        {"alice", "", std::string("\0\0\0\x14", 4) + "__REPLY_TO__:alice\n\n"},
        {"", "two\nlines <&>", std::string("\0\0\0\x0e", 4) + "two\nlines <&>\n"},
    };
    for (const auto& c : cases) {
        MemoryStream s;
        ASSERT_TRUE(write_framed_message(s, c.from, c.body).ok());
        EXPECT_EQ(s.out, c.wire) << c.from << "/" << c.body;
        MemoryStream back(s.out);
        EXPECT_EQ(*read_framed_message(back), compose_frame_text(c.from, c.body));
    }
}

// The length goes out in 32 bits: a text over the frame limit is refused before anything is
// written, never sent with a wrapped length.
TEST(Frame, WriterRefusesATextOverTheLimit) {
    // The frame text is the body and a line feed.
    const std::string at_limit(MAX_FRAME_BYTES - 1, 'x');
    MemoryStream fits;
    ASSERT_TRUE(write_framed_message(fits, "", at_limit).ok());
    EXPECT_EQ(fits.out.substr(0, 4), be32(MAX_FRAME_BYTES));
    EXPECT_EQ(fits.out.size(), 4 + std::size_t{MAX_FRAME_BYTES});

    for (const std::string& from : {std::string(), std::string("alice")}) {
        MemoryStream over;
        const Status s = write_framed_message(over, from, at_limit + (from.empty() ? "x" : ""));
        ASSERT_FALSE(s.ok()) << from;
        EXPECT_EQ(s.error().kind, ErrorKind::Invalid);
        EXPECT_EQ(over.out, "") << from;
    }
}

TEST(Frame, ReaderLimitsAndErrors) {
    struct Case {
        std::string name, wire;
        ErrorKind kind;
        std::string message;  // checked when not empty
    };
    const Case cases[] = {
        {"too large", be32(MAX_FRAME_BYTES + 1) + "x", ErrorKind::Corrupt,
         "Message too large: 16777217 bytes"},
        {"huge", be32(0xffffffffu), ErrorKind::Corrupt, "Message too large: 4294967295 bytes"},
        {"short prefix", std::string("\0\0\0", 3), ErrorKind::Io, ""},
        {"nothing", "", ErrorKind::Io, ""},
        {"short text", be32(5) + "abc", ErrorKind::Io, ""},
        {"bad utf-8", be32(2) + "\xff\xfe", ErrorKind::Corrupt, ""},
        {"cut sequence", be32(2) + "a\xe2", ErrorKind::Corrupt, ""},
    };
    for (const auto& c : cases) {
        MemoryStream s(c.wire);
        auto r = read_framed_message(s);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.kind(), c.kind) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    MemoryStream empty(be32(0));
    EXPECT_EQ(*read_framed_message(empty), "");
}

TEST(Frame, TheLargestFrameIsRead) {
    MemoryStream s(be32(MAX_FRAME_BYTES) + std::string(MAX_FRAME_BYTES, 'a'), 1 << 16);
    auto r = read_framed_message(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), MAX_FRAME_BYTES);
}

enum class Ending { Orderly, Reset, Timeout, Data, Other };

// How the listener ended a connection, seen from the sender; an offer to take the frame on the
// way is passed over.
Ending ending_of(const platform::Socket& s, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    for (;;) {
        char c;
        auto r = platform::recv_some(s, &c, 1, until);
        if (r && *r == 1 && c == FRAME_READY) continue;
        if (r) return *r == 0 ? Ending::Orderly : Ending::Data;
        if (r.kind() == ErrorKind::Refused) return Ending::Reset;
        if (r.kind() == ErrorKind::Timeout) return Ending::Timeout;
        return Ending::Other;
    }
}

// What a raw sender does once its bytes are written.
enum class Then {
    Go,            // waits for the offer and gives the go, as the tool's own sender does
    EndInput,      // ends its sending and gives no go (as a sender of an older make would)
    Nothing,       // neither: it stays silent
    ResetOnOffer,  // gives up when the offer comes: resets the connection
    // Gives the go, then leaves: resets, ends its sending, or sends more.
    GoThenReset,
    GoThenEndInput,
    GoThenMore,
};

struct RawSender {
    std::thread thread;
    Ending ending = Ending::Other;
    // Set once the whole frame is written: from then on it sits in the listener's queue until
    // it is accepted.
    std::atomic<bool> sent{false};

    RawSender(const std::string& address, std::string wire, Then then = Then::Go,
              std::chrono::milliseconds pause = 0ms) {
        thread = std::thread([this, address, wire = std::move(wire), then, pause] {
            auto s = platform::connect_to(*parse_socket_address(address), 2000ms);
            if (!s) return;
            if (pause > 0ms) std::this_thread::sleep_for(pause);
            if (!platform::send_all(*s, wire, Clock::now() + 2s)) return;
            if (then == Then::EndInput) (void)platform::shutdown_send(*s);
            sent = true;
            const auto within = 30000ms;  // generous: wine under load is slow
            if (then != Then::EndInput && then != Then::Nothing) {
                char c;
                auto r = platform::recv_some(*s, &c, 1, Clock::now() + within);
                if (!r || *r != 1 || c != FRAME_READY) {
                    ending = !r && r.kind() == ErrorKind::Refused ? Ending::Reset : Ending::Other;
                    return;
                }
                if (then == Then::ResetOnOffer) {
                    s->abort();
                    ending = Ending::Reset;
                    return;
                }
                // A reset that comes first is reported by the write (and only once).
                auto go = platform::send_all(*s, std::string(1, FRAME_GO), Clock::now() + 2s);
                if (!go) {
                    ending = go.error().kind == ErrorKind::Refused ? Ending::Reset : Ending::Other;
                    return;
                }
                if (then == Then::GoThenReset) {
                    s->abort();
                    ending = Ending::Reset;
                    return;
                }
                if (then == Then::GoThenEndInput) (void)platform::shutdown_send(*s);
                if (then == Then::GoThenMore) (void)platform::send_all(*s, "x", Clock::now() + 2s);
            }
            ending = ending_of(*s, within);
        });
    }
    Ending finish() {
        thread.join();
        return ending;
    }
};

std::string frame(const std::string& from, const std::string& body) {
    const std::string text = compose_frame_text(from, body);
    return be32(static_cast<std::uint32_t>(text.size())) + text;
}

class ListenerTest : public testing::HomeTest {
  protected:
    Listener bound(const std::string& id, std::chrono::milliseconds poll = 500ms) {
        auto l = Listener::bind(id, poll);
        EXPECT_TRUE(l.ok()) << l.error().message;
        return std::move(*l);
    }
    // Serves until something was served or `tries` waits passed.
    Served serve(Listener& l, const FrameTaker& take, int tries = 60) {
        for (int i = 0; i < tries; ++i) {
            const Served s = l.serve_one(Clock::now() + 500ms, take);
            if (s != Served::Nothing) return s;
        }
        return Served::Nothing;
    }
};

TEST_F(ListenerTest, BindRegistersAParsableLoopbackAddress) {
    Listener l = bound("alpha");
    auto reg = lookup_registration("alpha", zarnery_dir());
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->address, l.address());
    EXPECT_EQ(reg->pid, platform::current_pid());
    ASSERT_EQ(reg->address.rfind("127.0.0.1:", 0), 0u);
    auto addr = parse_socket_address(reg->address);
    ASSERT_TRUE(addr.has_value());
    EXPECT_NE(addr->port, 0);
}

TEST_F(ListenerTest, WaitsAreCappedByThePollTimeoutAndTheDeadline) {
    struct Case {
        std::chrono::milliseconds poll;
        std::chrono::milliseconds deadline_from_now;
    };
    // Each would block for a minute if either bound were ignored.
    const Case cases[] = {{60000ms, 100ms}, {60000ms, -50ms}, {150ms, 60000ms}};
    for (const auto& c : cases) {
        Listener l = bound("alpha", c.poll);
        const auto start = Clock::now();
        EXPECT_EQ(recv_blocking_until(l, start + c.deadline_from_now), std::nullopt);
        EXPECT_LT(Clock::now() - start, 10s);
    }
}

TEST_F(ListenerTest, ATakenFrameIsAcknowledgedByAnOrderlyClose) {
    Listener l = bound("alpha");
    RawSender sender(l.address(), frame("bob", "hello\nthere"));
    std::string got;
    EXPECT_EQ(serve(l,
                    [&](const std::string& t) {
                        got = t;
                        return true;
                    }),
              Served::Taken);
    EXPECT_EQ(got, "__REPLY_TO__:bob\nhello\nthere\n");
    EXPECT_EQ(sender.finish(), Ending::Orderly);
}

// The sender's deadline and the listener's showing of the frame meet at one point, the go:
// whatever the timing, the frame is shown by the listener or kept by the sender, never neither,
// and both only when the listener stays stuck in its showing. Each row holds one side until the
// other has passed a moment that matters. Every taker makes the last look the tool's own takers
// make before they show (has the sender given up?), so the rows that show also prove that look
// never takes a waiting sender for one that left.
TEST_F(ListenerTest, EachFrameIsShownOrKeptAndBothOnlyWhenShowingIsStuck) {
    enum class Listens { Promptly, AfterTheSendersDeadline };
    enum class Shows { Quickly, PastTheSendersDeadline, PastTheVerdictWait, Fails };
    // Where the listener is held until its sender has given up on the go and stored the
    // message: before its taker runs, or in the taker before it shows (a record's syncs).
    enum class Held { No, AfterTheGo, BeforeShowing };
    struct Case {
        std::string name;
        Listens listens;
        Shows shows;
        std::chrono::milliseconds ready_within;  // the sender's deadline for the offer
        bool shown;                              // by the listener
        bool kept;                               // by the sender, who spools it
        std::chrono::milliseconds verdict_wait = FRAME_VERDICT_WAIT;
        Held held = Held::No;
    };
    const Case cases[] = {
        {"plain", Listens::Promptly, Shows::Quickly, 20s, true, false},
        // A sender that gave its go waits for the answer past its own deadline.
        {"slow to show", Listens::Promptly, Shows::PastTheSendersDeadline, 2s, true, false},
        {"cannot show", Listens::Promptly, Shows::Fails, 20s, false, true},
        // The sender gave up before the offer came: the listener shows nothing.
        {"late listener", Listens::AfterTheSendersDeadline, Shows::Quickly, 300ms, false, true},
        // The one double: a listener stuck showing it may yet be killed there, and a loss would
        // be worse.
        {"stuck showing", Listens::Promptly, Shows::PastTheVerdictWait, 20s, true, true, 500ms},
        // Held up since the go until the sender stopped waiting, reset and stored it: nothing
        // shown, so it is stored once and shown once (from the spool), never twice.
        {"sender reset between the go and the print", Listens::Promptly, Shows::Quickly, 20s, false,
         true, 500ms, Held::AfterTheGo},
        {"sender reset while the taker got ready to show", Listens::Promptly, Shows::Quickly, 20s,
         false, true, 500ms, Held::BeforeShowing},
    };
    Listener l = bound("alpha");
    const auto address = *parse_socket_address(l.address());
    for (const auto& c : cases) {
        const auto ready_by = Clock::now() + c.ready_within;
        std::atomic<bool> sender_done{false};
        bool taken = false;
        std::thread sender([&] {
            auto conn = platform::connect_to(address, 2000ms);
            if (conn)
                taken = hand_frame_over(std::move(*conn), "bob", c.name, ready_by, c.verdict_wait);
            sender_done = true;
        });
        if (c.listens == Listens::AfterTheSendersDeadline) {
            EXPECT_TRUE(testing::eventually([&] { return sender_done.load(); }, 30s)) << c.name;
        }
        // The hold ends once the listener can see the sender's reset (a socket layer may pass
        // it on a little after the sender's close returned); a listener that cannot see it at
        // all ends the hold at the bound and shows the frame, which the row counts as a fault.
        const auto hold_until_sender_left = [&] {
            EXPECT_TRUE(testing::eventually([&] { return sender_done.load(); }, 30s)) << c.name;
            EXPECT_TRUE(testing::eventually([&] { return l.sender_gave_up(); }, 10s)) << c.name;
        };
        l.hold_after_go(c.held == Held::AfterTheGo ? std::function<void()>(hold_until_sender_left)
                                                   : std::function<void()>());
        int calls = 0;
        const FrameTaker take = [&](const std::string& text) {
            ++calls;
            EXPECT_EQ(text, "__REPLY_TO__:bob\n" + c.name + "\n");
            if (c.held == Held::BeforeShowing) hold_until_sender_left();
            if (l.sender_gave_up()) return false;
            switch (c.shows) {
                case Shows::Quickly:
                    break;
                case Shows::PastTheSendersDeadline:
                    // The go came before the deadline, so the deadline passes while showing.
                    std::this_thread::sleep_until(ready_by + 100ms);
                    break;
                case Shows::PastTheVerdictWait:
                    EXPECT_TRUE(testing::eventually([&] { return sender_done.load(); }, 30s));
                    break;
                case Shows::Fails:
                    return false;
            }
            return true;
        };
        // The late sender's connection is queued already: a few waits serve it.
        const Served served = serve(l, take, c.listens == Listens::Promptly ? 60 : 4);
        sender.join();
        EXPECT_LE(calls, 1) << c.name;
        // Held before its taker: the listener itself looked and declined.
        if (c.held == Held::AfterTheGo) {
            EXPECT_EQ(calls, 0) << c.name;
        }
        EXPECT_EQ(served == Served::Taken, c.shown) << c.name;
        EXPECT_EQ(!taken, c.kept) << c.name << ": the sender's view";
    }
}

TEST_F(ListenerTest, AFrameThatCouldNotBeHandedOnIsReset) {
    Listener l = bound("alpha");
    RawSender sender(l.address(), frame("", "x"));
    EXPECT_EQ(serve(l, [](const std::string&) { return false; }), Served::NotTaken);
    EXPECT_EQ(sender.finish(), Ending::Reset);
}

// Whatever a peer does wrong, it gets a reset, nothing reaches the taker, and the next sender
// is served normally.
TEST_F(ListenerTest, BadPeersAreResetAndTheNextSenderIsServed) {
    struct Case {
        std::string name, wire;
        Then then;
    };
    const Case cases[] = {
        {"closes without writing", "", Then::EndInput},
        {"invalid UTF-8", be32(3) + "a\xff\n", Then::EndInput},
        {"too large", be32(MAX_FRAME_BYTES + 1), Then::EndInput},
        {"data after the frame", frame("", "x") + "more", Then::Go},
        {"short frame", be32(10) + "abc", Then::EndInput},
        {"never gives the go", frame("", "x"), Then::Nothing},
        {"ends its sending instead of the go", frame("", "x"), Then::EndInput},
        {"resets at the offer", frame("", "x"), Then::ResetOnOffer},
    };
    Listener l = bound("alpha");
    for (const auto& c : cases) {
        RawSender bad(l.address(), c.wire, c.then);
        bool called = false;
        EXPECT_EQ(serve(l,
                        [&](const std::string&) {
                            called = true;
                            return true;
                        }),
                  Served::NotTaken)
            << c.name;
        EXPECT_FALSE(called) << c.name;
        EXPECT_EQ(bad.finish(), Ending::Reset) << c.name;

        RawSender good(l.address(), frame("ok", c.name));
        std::string got;
        EXPECT_EQ(serve(l,
                        [&](const std::string& t) {
                            got = t;
                            return true;
                        }),
                  Served::Taken)
            << c.name;
        EXPECT_EQ(got, "__REPLY_TO__:ok\n" + c.name + "\n") << c.name;
        EXPECT_EQ(good.finish(), Ending::Orderly) << c.name;
    }
}

// However a sender leaves after its go, a listener held up since the go sees it before it
// would show the frame: the sender is reset (it stores the message) and nothing reaches the taker.
TEST_F(ListenerTest, ASenderThatLeftAfterItsGoIsResetAndNothingShown) {
    struct Case {
        std::string name;
        Then then;
    };
    const Case cases[] = {
        {"resets", Then::GoThenReset},
        {"ends its sending", Then::GoThenEndInput},
        {"sends more", Then::GoThenMore},
    };
    Listener l = bound("alpha");
    for (const auto& [name, then] : cases) {
        bool seen_gone = false;
        l.hold_after_go(
            [&] { seen_gone = testing::eventually([&] { return l.sender_gave_up(); }, 10s); });
        RawSender sender(l.address(), frame("bob", "x"), then);
        bool called = false;
        EXPECT_EQ(serve(l,
                        [&](const std::string&) {
                            called = true;
                            return true;
                        }),
                  Served::NotTaken)
            << name;
        EXPECT_TRUE(seen_gone) << name;
        EXPECT_FALSE(called) << name;
        EXPECT_EQ(sender.finish(), Ending::Reset) << name;
    }
    // Outside a taker there is no sender to ask about.
    EXPECT_FALSE(l.sender_gave_up());
}

// Another user's connections are reset as soon as they are accepted where the system names a
// connection's owner at once: twenty of them sitting idle cost a sender of this user nothing,
// where waiting for each one's frame would hold it up past its deadline.
TEST_F(ListenerTest, IdleConnectionsOfAnotherUserAreResetAtAccept) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows and wine name a connection's owner only after it has written";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "only root can open connections as another user";
    Listener l = bound("alpha");
    const auto address = *parse_socket_address(l.address());
    constexpr int STRANGERS = 20;
    std::vector<platform::Socket> strangers;
    // The effective user is the whole process's: nothing else here opens a socket meanwhile.
    const bool switched = ::seteuid(65534) == 0;
    for (int i = 0; switched && i < STRANGERS; ++i) {
        auto s = platform::connect_to(address, 2000ms);
        if (s) strangers.push_back(std::move(*s));
    }
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(switched);
    ASSERT_EQ(strangers.size(), std::size_t{STRANGERS});

    // Waiting out each stranger's frame time would take 20 * FRAME_READ_TIMEOUT = 30 s.
    std::atomic<bool> taken{false};
    std::thread sender([&] {
        auto conn = platform::connect_to(address, 2000ms);
        if (conn) taken = hand_frame_over(std::move(*conn), "bob", "mine", Clock::now() + 10s);
    });
    std::vector<Served> served;
    std::string got;
    for (int i = 0; i < 200 && served.size() < STRANGERS + 1; ++i) {
        const Served s = l.serve_one(Clock::now() + 500ms, [&](const std::string& t) {
            got = t;
            return true;
        });
        if (s != Served::Nothing) served.push_back(s);
    }
    sender.join();
    EXPECT_EQ(got, "__REPLY_TO__:bob\nmine\n");
    EXPECT_TRUE(taken.load());
    EXPECT_EQ(std::count(served.begin(), served.end(), Served::NotTaken), STRANGERS);
    for (const auto& s : strangers) EXPECT_EQ(ending_of(s, 5000ms), Ending::Reset);
#endif
}

TEST_F(ListenerTest, ASilentPeerHoldsTheListenerOnlyUntilItsDeadline) {
    Listener l = bound("alpha");
    const auto addr = *parse_socket_address(l.address());
    auto silent = platform::connect_to(addr, 2000ms);
    ASSERT_TRUE(silent.ok());
    RawSender real(l.address(), frame("real", "gets through"), Then::Go, 50ms);
    std::vector<std::string> got;
    // A bounded number of serves: a silent peer that held the listener past its deadline would
    // leave the real frame unserved when they run out.
    for (int i = 0; i < 10 && got.empty(); ++i) {
        l.serve_one(Clock::now() + 500ms, [&](const std::string& t) {
            got.push_back(t);
            return true;
        });
    }
    ASSERT_EQ(got, std::vector<std::string>{"__REPLY_TO__:real\ngets through\n"});
    EXPECT_EQ(real.finish(), Ending::Orderly);
    EXPECT_EQ(ending_of(*silent, 1000ms), Ending::Reset);
}

TEST_F(ListenerTest, TheEndSpoolsQueuedFramesAndLeavesTheRegistry) {
    std::vector<RawSender*> senders;
    {
        Listener l = bound("alpha");
        senders.push_back(new RawSender(l.address(), frame("bob", "one")));
        senders.push_back(new RawSender(l.address(), frame("", "two\n")));
        senders.push_back(new RawSender(l.address(), frame("carol", "")));
        // All three queued, none served.
        EXPECT_TRUE(testing::eventually(
            [&] {
                return std::all_of(senders.begin(), senders.end(),
                                   [](RawSender* s) { return s->sent.load(); });
            },
            30000ms));
    }
    EXPECT_EQ(lookup_address("alpha", zarnery_dir()), std::nullopt);
    for (RawSender* s : senders) {
        EXPECT_EQ(s->finish(), Ending::Orderly);
        delete s;
    }
    auto texts = drain_all("alpha", zarnery_dir());
    ASSERT_TRUE(texts.ok());
    std::sort(texts->begin(), texts->end());
    // The frame's final line feed is gone; the body's own line feed stays.
    EXPECT_EQ(*texts,
              (std::vector<std::string>{"__REPLY_TO__:bob\none", "__REPLY_TO__:carol\n", "two\n"}));
}

TEST_F(ListenerTest, TheEndKeepsAQueuedFrameAndDoesNotThrowWhenTheHomeIsGone) {
    const fs::path zarnery = zarnery_dir();
    std::unique_ptr<RawSender> sender;
    {
        Listener l = bound("alpha");
        sender = std::make_unique<RawSender>(l.address(), frame("bob", "late"));
        EXPECT_TRUE(
            testing::eventually([&] { return sender->sent.load(); }));  // queued, not served
        // Nothing names a home any more: every lookup of it would stop the process. The end
        // works with the folders it was bound with and must not throw out of the destructor.
        platform::env_unset("MIVO_HOME");
        platform::env_unset("HOME");
    }
    EXPECT_EQ(sender->finish(), Ending::Orderly);
    auto texts = drain_all("alpha", zarnery);
    ASSERT_TRUE(texts.ok()) << texts.error().message;
    EXPECT_EQ(*texts, std::vector<std::string>{"__REPLY_TO__:bob\nlate"});
    EXPECT_TRUE(fs::exists(zarnery / "alpha" / ".has-messages"));
}

TEST_F(ListenerTest, TheEndMarksTheRecordBusyOnlyWhileItHoldsThisProcess) {
    const std::uint32_t self = static_cast<std::uint32_t>(platform::current_pid());
    InfoJson mine =
        InfoJson::create("alpha", "listen", self, "sess", PerchState::Live, 42u, std::string("/w"));
    mine.project_history = {"one"};
    InfoJson busy = mine;
    busy.pid = PidValue::text("BUSY");
    InfoJson newer = mine;
    newer.pid = PidValue::numeric(self + 1);
    struct Case {
        std::string name;
        std::optional<std::string> before;  // nothing: no record file
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"no record", std::nullopt, std::nullopt},
        {"not a record", std::string("{not json"), std::string("{not json")},
        {"ours", mine.to_json(), busy.to_json()},
        {"a newer listener's", newer.to_json(), newer.to_json()},
    };
    for (const auto& c : cases) {
        const fs::path info = info_file("alpha");
        fs::remove(info);
        if (c.before) testing::write_file(info, *c.before);
        { Listener l = bound("alpha"); }
        if (c.after) {
            EXPECT_EQ(testing::read_file(info), *c.after) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(info)) << c.name;
        }
    }
}

TEST_F(ListenerTest, AnEndingListenerKeepsANewerListenersRegistration) {
    auto first = std::make_unique<Listener>(bound("alpha"));
    Listener second = bound("alpha");
    EXPECT_EQ(lookup_address("alpha", zarnery_dir()), second.address());
    first.reset();
    EXPECT_EQ(lookup_address("alpha", zarnery_dir()), second.address());
}

TEST_F(ListenerTest, ADisarmedListenerLeavesItsRegistration) {
    std::string address;
    {
        Listener l = bound("alpha");
        address = l.address();
        l.disarm();
    }
    EXPECT_EQ(lookup_address("alpha", zarnery_dir()), address);
}

TEST_F(ListenerTest, BindFailsCleanlyWhenTheRegistryCannotBeWritten) {
    fs::create_directories(zarnery_dir() / ".registry");
    auto l = Listener::bind("alpha", 500ms);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message.rfind("Failed to register address: ", 0), 0u) << l.error().message;
}

}  // namespace listener_test
}  // namespace zarn
