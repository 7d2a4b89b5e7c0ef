/*
 * Both functions report a failing member through com::ReportError under one shared source name and
 * interface ID, so callers supply only the code and text.
 */
#include "library/Errors.h"

#include <string>

#include "library/Telquin.h"
#include "platform/com/runtime.h"

namespace telquin {

com::HRESULT Fail(com::HRESULT hr, std::string_view description) {
  return com::ReportError(hr, description, kErrorSource, IID__DataProvider);
}

com::HRESULT NotImplemented(std::string_view member) {
  return Fail(com::E_NOTIMPL, std::string(member) + " is not available in this version");
}

}  // namespace telquin
