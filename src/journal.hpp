// Who asked for what, and how it ended, in the system journal: two records
// per request, one as it starts and one as it ends.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class Outcome { started, done, refused, stopped };

// A field of the request's records and its value, as the caller gave it:
// "USER" and the username, say. A password is never one.
using JournalField = std::pair<std::string_view, std::string>;

// Sends the start record, and from now on the end record when the request
// ends. Where there is no journal, or it does not take the record at once,
// nothing is sent and nothing waits.
void journal_request(std::string_view subcommand, std::vector<JournalField> fields);
// The end record, if a request was started; `reason` for a refusal or a stop.
void journal_end(Outcome outcome, std::string_view reason = {});
