/*
 * Joins the frames of a fragmented text message in one growing buffer. step() moves between idle,
 * text and skipping: append() copies the payloads of an open text message, and drop() gives a
 * message up and skips to its FIN. The buffer outlives a completed message and is reused by the
 * next one, until release() or a drop frees it.
 */
#include "fragments.hpp"

#include <cstdlib>
#include <cstring>

namespace pelora {

FragmentStep TextFragments::step(DataFrame kind, bool fin, const uint8_t* data, size_t len) {
    using E = FragmentStep::Error;
    using D = FragmentStep::Deliver;
    if (kind == DataFrame::continuation) {
        switch (state_) {
            case State::idle:
                return drop(E::stray, fin);
            case State::skipping:
                if (fin) state_ = State::idle;
                return {E::none, D::nothing};
            case State::text:
                if (size_ + len > MAX_TEXT_MESSAGE) return drop(E::too_big, fin);
                if (!append(data, len)) return drop(E::no_memory, fin);
                if (!fin) return {E::none, D::nothing};
                // Only the state is reset: data_ and size_ stay for the caller to read.
                state_ = State::idle;
                return {E::none, D::message};
        }
    }
    // A new message ends the one still open; only an open text message is lost.
    const E error = state_ == State::text ? E::interrupted : E::none;
    size_ = 0;
    state_ = State::idle;
    if (kind == DataFrame::binary) {  // not kept: its continuations are skipped
        if (!fin) state_ = State::skipping;
        return {error, D::nothing};
    }
    if (fin) return {error, D::frame};
    // One step reports one error, and the loss of the earlier message takes precedence over this
    // frame's own failure.
    if (len > MAX_TEXT_MESSAGE) return drop(error == E::none ? E::too_big : error, fin);
    if (!append(data, len)) return drop(error == E::none ? E::no_memory : error, fin);
    state_ = State::text;
    return {error, D::nothing};
}

// Drops the message (freeing its memory: it may be large) and skips the
// frames that still belong to it.
FragmentStep TextFragments::drop(FragmentStep::Error error, bool fin) {
    // Must come first, since release() sets the state to idle.
    release();
    if (!fin) state_ = State::skipping;
    return {error, FragmentStep::nothing};
}

bool TextFragments::append(const uint8_t* data, size_t len) {
    if (size_ + len > capacity_) {
        size_t grown = capacity_ ? capacity_ * 2 : 4096;
        if (grown < size_ + len) grown = size_ + len;
        // The callers have already held size_ + len to the limit, so this cap cannot cut below
        // what is needed: 8 MiB doubles to 16 and is cut to 10.
        if (grown > MAX_TEXT_MESSAGE) grown = MAX_TEXT_MESSAGE;
        void* p = std::realloc(data_, grown);
        // data_ is still valid and owned after a failed realloc; the caller's drop() frees it.
        if (!p) return false;
        data_ = static_cast<uint8_t*>(p);
        capacity_ = grown;
    }
    if (len) std::memcpy(data_ + size_, data, len);
    size_ += len;
    return true;
}

void TextFragments::release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    state_ = State::idle;
}

}  // namespace pelora
