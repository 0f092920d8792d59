// Reassembly of a connection's fragmented text messages (RFC 6455 section
// 5.4): a TEXT frame without FIN starts a message, CONTINUATION frames add to
// it, the one with FIN completes it. Plain C++, no interpreter types.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelora {

// The largest text message kept, in bytes: picows's default max_frame_size,
// which the client keeps, so a fragmented quote may be as large as a whole one.
inline constexpr size_t MAX_TEXT_MESSAGE = 10 * 1024 * 1024;

enum class DataFrame : uint8_t { text, binary, continuation };

// What a data frame does to the message being assembled.
struct FragmentStep {
    enum Error : uint8_t {
        none,
        too_big,      // the message grew past the limit: dropped, its remaining frames skipped
        stray,        // a continuation with no text message to continue: skipped to its FIN
        interrupted,  // a new message began before the open text message ended: dropped
        no_memory,    // the message could not be kept: dropped, its remaining frames skipped
    };
    enum Deliver : uint8_t {
        nothing,
        frame,    // this frame's payload is one whole text message
        message,  // the assembled message is complete: message()/size()
    };
    Error error;
    Deliver deliver;
};

// One connection's message under assembly. A zeroed object is an empty one,
// so it can live inside an interpreter object's zeroed memory; release()
// frees what it holds.
class TextFragments {
public:
    // True while a message is open (text being assembled, or frames of a
    // message not kept being skipped): whole text frames then need step().
    bool open() const { return state_ != State::idle; }

    // Takes one data frame: its kind, FIN bit and payload.
    FragmentStep step(DataFrame kind, bool fin, const uint8_t* data, size_t len);

    // The completed message, after a step that delivered `message`; valid
    // until the next step or release.
    const uint8_t* message() const { return data_; }
    size_t size() const { return size_; }

    // Drops any message and frees the memory.
    void release();

private:
    enum class State : uint8_t { idle, text, skipping };
    bool append(const uint8_t* data, size_t len);
    FragmentStep drop(FragmentStep::Error error, bool fin);

    uint8_t* data_;
    size_t size_;
    size_t capacity_;
    State state_;
};

}  // namespace pelora
