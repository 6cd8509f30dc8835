// A test with the probe copied into a scratch folder of its own, reporting there; and
// a probe in a scratch folder shared with other users.
#pragma once

#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vlx32::test {

class ProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FProbe = FScratch / "probe";
    std::filesystem::copy_file(VLX32_PROBE, FProbe);
    FReport = FScratch / "report";
    DirectProbeTo(FReport);
  }

  // Lets every user enter the scratch folder and run the probe and a copy of `helper`
  // made there (the build folder may be closed to them); the copy's path.
  std::filesystem::path ShareWithOthers(const std::filesystem::path& helper) {
    std::filesystem::permissions(FScratch.path(), std::filesystem::perms::all);
    const std::filesystem::path copy = FScratch / helper.filename().string();
    std::filesystem::copy_file(helper, copy);
    LetOthersRun(FProbe);
    LetOthersRun(copy);
    return copy;
  }

  ScratchDir FScratch;
  std::filesystem::path FProbe;
  std::filesystem::path FReport;
};

// A scratch folder that any user may enter, with a probe in it that any user may run.
class SharedProbe {
 public:
  SharedProbe() {
    std::filesystem::permissions(FScratch.path(), std::filesystem::perms::all);
    std::filesystem::copy_file(VLX32_PROBE, FScratch / "probe");
    LetOthersRun(FScratch / "probe");
  }
  std::string probe() const { return (FScratch / "probe").string(); }
  std::filesystem::path report(int i = 0) const { return FScratch / ("report" + std::to_string(i)); }
  std::filesystem::path file(const std::string& name) const { return FScratch / name; }

 private:
  ScratchDir FScratch;
};

}  // namespace vlx32::test
