#pragma once
// New job ids: 128 bits from the kernel's random source in the URL-safe
// base64 alphabet (is_valid_job_id accepts exactly these).

#include <string>
#include <system_error>

#include "common/result.h"

namespace orvella::jobs {

Result<std::string, std::error_code> new_job_id();

}  // namespace orvella::jobs
