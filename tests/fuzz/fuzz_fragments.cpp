// Frame sequences into the fragment reassembly, checked step by step against
// a plain model of RFC 6455's message rules (each frame: one byte of kind and
// FIN, one byte of length, the payload). Payloads are exactly-sized heap
// copies, so ASan flags a read past one; the assembled message is read in
// full and compared byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "fragments.hpp"

using namespace pelora;

namespace {

struct Model {
    enum { idle, text, skipping } state = idle;
    std::string message;

    FragmentStep step(DataFrame kind, bool fin, const std::string& payload) {
        using E = FragmentStep::Error;
        using D = FragmentStep::Deliver;
        if (kind == DataFrame::continuation) {
            if (state == idle) {
                state = fin ? idle : skipping;
                return {E::stray, D::nothing};
            }
            if (state == skipping) {
                if (fin) state = idle;
                return {E::none, D::nothing};
            }
            message += payload;
            if (!fin) return {E::none, D::nothing};
            state = idle;
            return {E::none, D::message};
        }
        const E error = state == text ? E::interrupted : E::none;
        message.clear();
        if (kind == DataFrame::binary) {
            state = fin ? idle : skipping;
            return {error, D::nothing};
        }
        if (fin) {
            state = idle;
            return {error, D::frame};
        }
        message = payload;
        state = text;
        return {error, D::nothing};
    }
};

constexpr DataFrame KINDS[] = {DataFrame::text, DataFrame::continuation, DataFrame::binary};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TextFragments fragments{};
    Model model;
    size_t pos = 0;
    while (pos + 2 <= size) {
        const DataFrame kind = KINDS[data[pos] % 3];
        const bool fin = data[pos] & 4;
        size_t len = data[pos + 1];
        pos += 2;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> copy(data + pos, data + pos + len);
        pos += len;
        const std::string payload(copy.begin(), copy.end());

        const FragmentStep got = fragments.step(kind, fin, copy.data(), copy.size());
        const FragmentStep want = model.step(kind, fin, payload);
        FUZZ_CHECK(got.error == want.error && got.deliver == want.deliver,
                   "step (%d, %d) where the model gives (%d, %d)", got.error, got.deliver, want.error,
                   want.deliver);
        FUZZ_CHECK(fragments.open() == (model.state != Model::idle), "open() is %d", fragments.open());
        if (got.deliver == FragmentStep::message) {
            const std::string message(reinterpret_cast<const char*>(fragments.message()), fragments.size());
            FUZZ_CHECK(message == model.message, "message of %zu bytes, the model's %zu", message.size(),
                       model.message.size());
        }
    }
    fragments.release();
    return 0;
}
