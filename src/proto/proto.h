#pragma once
// The control protocol: records, frames, stream I/O and the resume proof.

#include "proto/errors.h"
#include "proto/frame.h"
#include "proto/io.h"
#include "proto/messages.h"
#include "proto/resume_proof.h"
