// The kz9 program reads its command line with the shared argument parser;
// these names keep the command code's spelling of it.
#pragma once

#include "core/args/args.h"

namespace kz9_cli {

using kz9_args::ArgKind;
using kz9_args::Args;
using kz9_args::ArgSpec;
using kz9_args::ArgValue;
using kz9_args::format_help;
using kz9_args::format_usage;
using kz9_args::Grammar;
using kz9_args::parse_args;
using kz9_args::Subcommand;
using kz9_args::usage_error;

}  // namespace kz9_cli
