#pragma once

#include "vellmor/fixtures/temp_dir.hpp"

namespace vellmor::ble::testing {

// A fresh folder under the system's temporary directory, removed with the object.
class TempDir : public fixtures::TempDir {
 public:
  TempDir() : fixtures::TempDir("vellmor-ble") {}
};

}  // namespace vellmor::ble::testing
