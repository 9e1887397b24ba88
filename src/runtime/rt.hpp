// The small runtime every tavrin_core extension module is written against,
// in two layers:
//
//   declare.hpp  what a module holds: module start-up, functions bound from
//                plain C++ bodies by one declaration, real Python classes
//   objects.hpp  what a body does with objects: calls, attributes, the
//                interpreter's operators, result checks, errors
#pragma once

#include "declare.hpp"
#include "objects.hpp"
