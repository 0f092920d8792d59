// Text the server chooses (close reasons, errors quoting the peer) as log
// lines carry it: one event is one line, and no terminal sequence gets through.
#pragma once

#include "py.hpp"

namespace pelora {

// `text` (a str) with its control characters escaped: C0, DEL and C1 as
// \xHH (\t, \n, \r as such), the Unicode line and paragraph separators as
// \uHHHH. Everything else, non-ASCII included, stays as it is; a text with
// nothing to escape comes back as the same object.
Ref log_safe(PyObject* text);

}  // namespace pelora
