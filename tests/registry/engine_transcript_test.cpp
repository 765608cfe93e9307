// The engine's messages over the capture fixtures and generated traffic, for
// the shipped tables and the check fixture's, fingerprinted: the golden file
// holds the fingerprints of the engine as it was before its tables were
// planned and its expressions compiled, and they must not move.
#include "engine_transcript.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

namespace ivra::registry::testing {
namespace {

TEST(EngineTranscript, MessagesUnchanged) {
  const std::filesystem::path fixtures = IVRA_FIXTURES;
  std::ifstream golden(fixtures / "check" / "engine_transcripts.txt");
  std::vector<std::string> want;
  for (std::string line; std::getline(golden, line);) want.push_back(line);
  std::vector<std::string> got;
  for (const Labelled& t : all_transcripts(IVRA_SHIPPED_REGISTRY, fixtures)) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fingerprint(t.lines)));
    got.push_back(t.label + "\t" + std::to_string(t.lines.size()) + "\t" + hex);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ivra::registry::testing
