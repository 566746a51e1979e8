#pragma once

namespace vellmor::runtime {

// The cores this process may run on (its CPU affinity, so a program started under taskset sizes
// its threads to what it was given), at least 1.
unsigned available_cores();

}  // namespace vellmor::runtime
