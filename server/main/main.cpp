// Lodegate, the REST server of the geological data system.
#include "Components/Constants.h"
#include "main/Startup.h"

int main(int, char**) { return Startup::Run(Constants::File::kConfig); }
