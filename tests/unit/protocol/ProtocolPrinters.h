#pragma once

#include "protocol/TavolenRuntimeServiceCoding.h"

#include <ostream>

// GoogleTest printers: messages show as their JSON document.
namespace tavolen::protocol {

inline void PrintTo(const TavolenRuntimeServiceRequest &request, std::ostream *out)
{
    *out << encode(request).toStdString();
}

inline void PrintTo(const TavolenRuntimeServiceResponse &response, std::ostream *out)
{
    *out << encode(response).toStdString();
}

} // namespace tavolen::protocol
