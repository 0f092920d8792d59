// Reassembly of fragmented text messages: the steps of each frame kind in
// each state, the size bound, and that memory is given back.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fragments.hpp"

using namespace pelora;

namespace {

using E = FragmentStep::Error;
using D = FragmentStep::Deliver;
constexpr DataFrame T = DataFrame::text, C = DataFrame::continuation, B = DataFrame::binary;

struct Frame {
    DataFrame kind;
    bool fin;
    std::string payload;
};

// The defaulted comparison covers all three members, so one EXPECT_EQ on a vector of outcomes
// checks the error, the delivery and the text of every step at once.
struct Outcome {
    E error;
    D deliver;
    std::string message;  // when deliver == message
    bool operator==(const Outcome&) const = default;
};

// Every step's outcome, in order; payloads live in exact-size copies.
std::vector<Outcome> run(TextFragments& f, const std::vector<Frame>& frames) {
    std::vector<Outcome> out;
    for (const Frame& fr : frames) {
        // The copy dies at the end of each iteration, so a message that spans several frames can
        // only come out right if the reassembler kept its own bytes.
        std::vector<uint8_t> copy(fr.payload.begin(), fr.payload.end());
        const FragmentStep s = f.step(fr.kind, fr.fin, copy.data(), copy.size());
        std::string message;
        // The text is taken out at once, because a later step may reuse or free the buffer. For a
        // whole frame the payload is the caller's own, so the message stays empty.
        if (s.deliver == D::message) message.assign(reinterpret_cast<const char*>(f.message()), f.size());
        out.push_back({s.error, s.deliver, message});
    }
    return out;
}

// Each call starts from a fresh state. The outcomes own their strings, so they stay valid after
// the release.
std::vector<Outcome> run(const std::vector<Frame>& frames) {
    TextFragments f{};
    auto out = run(f, frames);
    f.release();
    return out;
}

const Outcome nothing{E::none, D::nothing, ""};

TEST(Fragments, WholeTextFrameIsDeliveredAsItIs) {
    EXPECT_EQ(run({{T, true, "whole"}}), (std::vector<Outcome>{{E::none, D::frame, ""}}));
}

TEST(Fragments, PiecesMakeOneMessageAndTheBufferIsReused) {
    TextFragments f{};
    const std::vector<Frame> frames = {{T, false, "ab"}, {C, false, ""}, {C, false, "cd"}, {C, true, "e"}};
    const std::vector<Outcome> want = {nothing, nothing, nothing, {E::none, D::message, "abcde"}};
    EXPECT_EQ(run(f, frames), want);
    EXPECT_FALSE(f.open());
    // A second pass over the same object must give the same result. If the finished message left
    // its length behind, the text would be "abcdeabcde".
    EXPECT_EQ(run(f, frames), want);
    f.release();
}

TEST(Fragments, StrayContinuationIsOneErrorUpToItsFin) {
    // Only "x" reports the error. "y" and "z" belong to the same stray message and pass silently,
    // and the fin on "z" ends it, so the next text frame is delivered normally.
    EXPECT_EQ(run({{C, false, "x"}, {C, false, "y"}, {C, true, "z"}, {T, true, "next"}}),
              (std::vector<Outcome>{{E::stray, D::nothing, ""}, nothing, nothing, {E::none, D::frame, ""}}));
}

TEST(Fragments, NewMessageInterruptsTheOpenOne) {
    // One step can carry both an error and a delivery: the open message is lost while the new
    // frame is complete in itself.
    EXPECT_EQ(run({{T, false, "a"}, {T, true, "whole"}}),
              (std::vector<Outcome>{nothing, {E::interrupted, D::frame, ""}}));
    // The interrupted "a" must not leak into the new message, which is "bc" and not "abc".
    EXPECT_EQ(run({{T, false, "a"}, {T, false, "b"}, {C, true, "c"}}),
              (std::vector<Outcome>{nothing, {E::interrupted, D::nothing, ""}, {E::none, D::message, "bc"}}));
    // The binary frame replaces the open text, so "c" silently ends the binary message. Nothing is
    // open when "d" arrives, which makes it stray.
    EXPECT_EQ(run({{T, false, "a"}, {B, false, "b"}, {C, true, "c"}, {C, true, "d"}}),
              (std::vector<Outcome>{nothing, {E::interrupted, D::nothing, ""}, nothing, {E::stray, D::nothing, ""}}));
}

TEST(Fragments, BinaryMessagesAreSkippedWithoutErrors) {
    EXPECT_EQ(run({{B, false, "a"}, {C, false, "b"}, {C, true, "c"}, {C, true, "d"}}),
              (std::vector<Outcome>{nothing, nothing, nothing, {E::stray, D::nothing, ""}}));
    // Cutting off a binary message loses no text, so it is no error, unlike the interrupted text
    // above.
    EXPECT_EQ(run({{B, false, "a"}, {T, true, "whole"}}), (std::vector<Outcome>{nothing, {E::none, D::frame, ""}}));
}

TEST(Fragments, SizeIsBoundedAndTheDroppedMessageFreed) {
    // Two halves fill the limit exactly, which is still accepted. The second run adds one byte,
    // "y", and goes over.
    const std::string half(MAX_TEXT_MESSAGE / 2, 'x');
    TextFragments f{};
    auto out = run(f, {{T, false, half}, {C, true, half}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].deliver, D::message);
    EXPECT_EQ(out[1].message.size(), MAX_TEXT_MESSAGE);

    // The error comes once, at the frame that crosses the limit. Both "z" frames are then
    // swallowed up to the fin, after which a new message is accepted.
    out = run(f, {{T, false, half}, {C, false, half + "y"}, {C, false, "z"}, {C, true, "z"}, {T, true, "next"}});
    EXPECT_EQ(out, (std::vector<Outcome>{nothing, {E::too_big, D::nothing, ""}, nothing, nothing,
                                         {E::none, D::frame, ""}}));
    EXPECT_EQ(f.message(), nullptr);  // given back at the drop
    f.release();
}

}  // namespace
