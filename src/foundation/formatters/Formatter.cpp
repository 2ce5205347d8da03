#include "foundation/formatters/Formatter.h"

namespace nl {

Formatter::~Formatter() = default;

} // namespace nl
