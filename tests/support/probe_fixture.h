// A test with the probe copied into a scratch folder of its own, reporting there.
#pragma once

#include "tests/support/probe_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vlx32::test {

class ProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FProbe = FScratch / "probe";
    std::filesystem::copy_file(VLX32_PROBE, FProbe);
    FReport = FScratch / "report";
    DirectProbeTo(FReport);
  }

  ScratchDir FScratch;
  std::filesystem::path FProbe;
  std::filesystem::path FReport;
};

}  // namespace vlx32::test
