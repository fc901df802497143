// Saves of several shapes for the reader's benchmark: the reader must keep
// its pace on every kind of file the game writes, not only on one.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace vellik::bench {

enum class Shape {
    generated,  // tab-indented addon data, short lines, little beyond ASCII
    utf8,       // the current client's style: no indentation, long lines of
                // item links, names in five scripts
    corpus,     // the real saves of the test corpus, repeated
};

const std::vector<Shape>& allShapes();
const char* shapeName(Shape shape);
bool shapeNamed(const std::string& name, Shape& shape);

// The folder of the real saves: the corpus beside the repository, unless
// named otherwise.
std::string& corpusDir();

// Writes a save of about target bytes to out; returns the bytes written,
// or 0 when the shape cannot be made here (the corpus is absent).
size_t writeShape(Shape shape, FILE* out, size_t target);

}  // namespace vellik::bench
