#pragma once

#include <boost/system/error_code.hpp>

#include <string>

#include "system/os_error.hpp"

namespace tarnwick::transport {

// The same operating-system error text as the rest of the program.
using system::os_error_text;

// The text of an I/O failure: an operating-system error as os_error_text, anything else (end of
// stream, an aborted wait) by the short English message of its category.
std::string io_error_text(const boost::system::error_code& error);

}  // namespace tarnwick::transport
