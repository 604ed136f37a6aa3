#pragma once
// Marks an error that carries an ordinary answer back to a client (a refusal
// with its status and message, a client that left) and so never ends in an
// error report: throwing one skips the stack capture that a report needs.
// Derive from it publicly, beside the error's std::exception base.

namespace zivora {

struct Refusal {};

}  // namespace zivora
