// The pages' stylesheet (style.css, built in).
#pragma once

namespace wreckyard::web {

const char* Stylesheet();

}  // namespace wreckyard::web
