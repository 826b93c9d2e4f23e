// Replay transcripts: what zel_module --replay did with a capture (each
// packet's verdict, every event frame decoded) as text, compared with a file
// checked in beside the capture.
//
// Regenerating: run the replay tests with ZEL_REGENERATE_TRANSCRIPTS=1 (or
// scripts/regenerate-transcripts.sh, which does that for every replay suite);
// each test then writes its transcript instead of comparing, and passes. Read
// the diff before committing it: it is the change in behaviour.
#pragma once

#include <string>
#include <vector>

#include "zel_test_frames.h"

namespace zeltest {

// Verdicts as runs ("1-12 accept", "13 drop") and one line per event entry.
std::string Transcript(const ReplayRun& run);

// Lines to add before the replay's own (an in-process pass over the capture).
std::string TranscriptSection(const std::string& title, const std::vector<std::string>& lines);

// The transcript file `path` (relative to the source tree) against `actual`:
// empty when they agree, else a description of the first difference. Writes
// the file instead when regenerating.
std::string CompareTranscript(const std::string& path, const std::string& actual);

}  // namespace zeltest
