// The command line's values every subject reads; the run model's `dev` names them too.
#include "report/job.h"

char dev_can_channel[KR_CAN_DEV_NAME_LEN];
char dev_srcdest[DEV_PATH_LEN];
char dev_incdest[DEV_PATH_LEN];
char **dev_nonopt_argv;
uint32_t dev_argv_count;
