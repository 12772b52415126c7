/*
 * Defines the category with warning as its lowest level enabled by default.
 */
#include "utils/FileStepsLog.h"

Q_LOGGING_CATEGORY(lcFileSteps, "FileSteps", QtWarningMsg)
