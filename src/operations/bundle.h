#pragma once
// An offline bundle: a folder repository for a machine without network,
// made on one that has it. It holds the server's whole index as the server
// sent it (a subset would no longer match the publisher's signature), the
// signature beside it when the server has one, and the archives of the named
// packages with everything they need, each at the path its record names:
//
//   DIR/package/index.json        the server's index, byte for byte
//   DIR/package/index.json.sig    its signature, when the server has one
//   DIR/<url>                     each archive of the closures
//
// "cvpm install --from DIR" (or the server setting file:///DIR/) installs
// from it with every check of an installation over the network.
#include <string>
#include <vector>

#include "operations/operations.h"
#include "operations/report.h"

namespace operations {

// Writes the bundle for the named packages into dir (made when missing).
// Every archive is checked against its record's sha256 and as a whole zip
// before it is put in the bundle; the index is written last, so a bundle
// never names an archive it was meant to hold and does not. Runs as an
// operation of its own (no closing line): the result says why it failed.
operation_result download_bundle(const std::vector<std::string>& names, const std::string& dir,
                                 const report_fn& report, const progress_fn& progress = {},
                                 const cancel_token* cancel = nullptr);

}  // namespace operations
