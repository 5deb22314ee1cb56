/*
 * Defines the transport interface's destructor out of line.
 */
#include "servicelink/TavolenRuntimeServiceTransport.h"

namespace tavolen::servicelink {

TavolenRuntimeServiceTransport::~TavolenRuntimeServiceTransport() = default;

} // namespace tavolen::servicelink
