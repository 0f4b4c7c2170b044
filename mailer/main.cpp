// Courivex: the mail dispatch service.
#include "mailer/UMailerService.h"
#include "platform/process/ProgramEnd.h"

int main(int argc, char** argv) { EndProgram(CourivexMain(argc, argv)); }
