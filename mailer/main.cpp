// Courivex: the mail dispatch service.
#include "mailer/UMailerService.h"

int main(int argc, char** argv) { return CourivexMain(argc, argv); }
