#include "foundation/Formatter.h"

namespace nl {

Formatter::~Formatter() = default;

} // namespace nl
