// The hosts-file entry that lets a browser on this machine reach the launcher endpoint under
// its public web host name: every start rewrites the hosts file so that it ends with
// "127.0.0.1    <host>" and no other mapping line it recognises names the host uncommented.
// Under systemd the unit's privileged step "tallyd hosts" (ExecStartPre=+) does it before the
// confined service starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tally::host {

// Rewrites the hosts file at `path` for `host`: the kept lines of HostsLinesToKeep, one empty line
// (unless the kept lines already end with one, so that restarts leave the file as it is), then
// the entry line without a line feed at the end. A missing file is created. A file that cannot
// be read whole is left untouched. Every failure is logged here and returned.
Status SetHosts(const std::string& path, const std::string& host);

// The lines of the hosts file at `path` to keep, changed where needed: line feeds end lines (a
// carriage return ending a line is dropped); an earlier entry "127.0.0.1 <host> ..." is dropped
// whole, another item line naming `host` gets "# " in front, everything else stays as it is.
// A missing file gives no lines. An error when the file exists but cannot be read to its end,
// a line of 65536 bytes or more included.
Result<std::vector<std::string>> HostsLinesToKeep(const std::string& path, std::string_view host);

// True for a line the rewrite may change: not empty, not a comment, and either only spaces or
// a dotted IPv4 address at the very start followed by spaces and names. Lines with tabs,
// trailing comments, IPv6 addresses or leading spaces are never changed.
bool IsRewritableHostsLine(std::string_view line);

// Makes `text` the whole content of the hosts file at `path` (created, mode 0644, when
// missing) at once: a new file of the old one's mode and owner, flushed, is renamed over it.
// Only a file mounted over `path` (a container's) is written in place, which the log says. A
// failure is logged and returned; the old file then stays as it was.
Status ReplaceHostsFile(const std::string& path, std::string_view text);

}  // namespace tally::host
