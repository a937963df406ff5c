// Synthetic cache folders for the note map tests: tiles written straight
// from a column function, no analysis needed.
#pragma once

#include <functional>
#include <string>

namespace tsc::test {

// Fills one 1024-float column for column index c.
using ColumnFn = std::function<void(int c, float* column)>;

// Writes `columns` columns into "<folder>/ntz%05d.gfx" tiles (the last one
// partial) and returns the folder. Cell 1023 is set to c x positionStep
// unless fn sets it.
std::string WriteTiles(const std::string& folder, int columns, const ColumnFn& fn = nullptr,
                       float positionStep = 256.0f);

// A deterministic map with notes, harmonics, level meter and area profile,
// used by the PNG reference test and the benchmarks.
void SampleMapColumn(int c, float* column);

}  // namespace tsc::test
