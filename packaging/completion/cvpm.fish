# fish completion for cvpm: commands, options, and package names from the
# local catalogue (read through `cvpm list`, so the package directory set in
# the settings is honoured; with no catalogue there is simply nothing to offer).

# Package names, one a line; installed ones only with --installed.
function __cvpm_packages
    set -l cvpm (commandline -opc)[1]
    # A row is " i NAME - VERSION[ (Available: ...)]" or "   NAME - VERSION".
    $cvpm -q list $argv 2>/dev/null | string replace -rf '^ [i ] (.*) - \S*( \(Available: .*\))?$' '$1'
end

set -l commands update list search info install upgrade remove check login logout homepage flags pkg-config-path config help
complete -c cvpm -f
complete -c cvpm -s q -l quiet -d 'Print no status lines'
complete -c cvpm -s h -l help -d 'Show help'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version'

complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a update -d 'Refresh the package catalogue'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a list -d 'List the packages'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a search -d 'Find packages'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a info -d "Show a package's details"
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a install -d 'Install packages'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a upgrade -d 'Upgrade packages'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Remove installed packages'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a check -d 'What is wrong with the installed packages'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a login -d 'Test and store an account'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a logout -d 'Forget the stored account'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a homepage -d "Open a package's web page"
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a flags -d 'Compiler flags of a package'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a pkg-config-path -d 'Folder for PKG_CONFIG_PATH'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a config -d 'Show or change the settings'
complete -c cvpm -n "not __fish_seen_subcommand_from $commands" -a help -d 'What a command does'

complete -c cvpm -n '__fish_seen_subcommand_from list' -l installed -d 'Only installed packages'
complete -c cvpm -n '__fish_seen_subcommand_from list' -l upgradable -d 'Only packages that upgrade would upgrade'
complete -c cvpm -n '__fish_seen_subcommand_from list search info check' -l json -d 'Print JSON'
complete -c cvpm -n '__fish_seen_subcommand_from install upgrade remove' -l dry-run -d 'Change nothing'
complete -c cvpm -n '__fish_seen_subcommand_from install' -l reinstall -d 'Install again'
complete -c cvpm -n '__fish_seen_subcommand_from remove' -l with-dependents -d 'Remove the packages that need them too'
complete -c cvpm -n '__fish_seen_subcommand_from remove' -l force -d 'Remove them though installed packages need them'
complete -c cvpm -n '__fish_seen_subcommand_from install upgrade' -l force -d 'Keep own files as NAME.cvpm-old'
complete -c cvpm -n '__fish_seen_subcommand_from install info homepage' -a '(__cvpm_packages)'
complete -c cvpm -n '__fish_seen_subcommand_from upgrade remove flags' -a '(__cvpm_packages --installed)'
complete -c cvpm -n '__fish_seen_subcommand_from login' -l email -r -d 'Account e-mail address'
complete -c cvpm -n '__fish_seen_subcommand_from login' -l password-stdin -d 'Read the password from standard input'
complete -c cvpm -n '__fish_seen_subcommand_from login' -l no-check -d 'Store without testing'
complete -c cvpm -n '__fish_seen_subcommand_from flags' -l fortran -d 'Fortran compiler flags'
complete -c cvpm -n '__fish_seen_subcommand_from flags' -l c -d 'C compiler flags'
complete -c cvpm -n '__fish_seen_subcommand_from flags' -l link -d 'Linker flags'
complete -c cvpm -n '__fish_seen_subcommand_from flags' -l pkg-config -d 'The pkg-config file'
complete -c cvpm -n '__fish_seen_subcommand_from help' -a "$commands"
complete -c cvpm -n '__fish_seen_subcommand_from config; and not __fish_seen_subcommand_from get set' -a 'get set'
complete -c cvpm -n '__fish_seen_subcommand_from config; and __fish_seen_subcommand_from get' -a 'server directory email'
complete -c cvpm -n '__fish_seen_subcommand_from config; and __fish_seen_subcommand_from set' -a 'server directory'
