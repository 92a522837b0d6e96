# bash completion for cvpm: commands, options, and package names from the
# local catalogue (read through `cvpm list`, so the package directory set in
# the settings is honoured; with no catalogue there is simply nothing to offer).

# Package names, one a line; installed ones only with --installed.
_cvpm_packages() {
    local cvpm=${COMP_WORDS[0]}
    # A row is " i NAME - VERSION[ (Available: ...)]" or "   NAME - VERSION".
    "$cvpm" -q list "$@" 2>/dev/null | sed -n 's/^ [i ] \(.*\) - [^ ]*\( (Available: .*)\)\{0,1\}$/\1/p'
}

_cvpm() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local commands="update list search info install upgrade remove check login logout homepage flags pkg-config-path config help"
    local command="" k
    for ((k = 1; k < COMP_CWORD; k++)); do
        case ${COMP_WORDS[k]} in
            -*) ;;
            *) command=${COMP_WORDS[k]}; break ;;
        esac
    done

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-q --quiet -h --help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options="" names=""
    case $command in
        list) options="--installed --upgradable --json" ;;
        search) options="--json" ;;
        info) options="--json"; names=all ;;
        install) options="--dry-run --reinstall --force"; names=all ;;
        upgrade) options="--dry-run --force"; names=installed ;;
        remove) options="--dry-run --with-dependents --force"; names=installed ;;
        check) options="--json" ;;
        login)
            options="--email --password-stdin --no-check"
            [[ ${COMP_WORDS[COMP_CWORD-1]} == --email ]] && return ;;
        homepage) names=all ;;
        flags) options="--fortran --c --link --pkg-config"; names=installed ;;
        help)
            [[ $((COMP_CWORD - k)) -eq 1 ]] && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            return ;;
        config)
            case $((COMP_CWORD - k)) in
                1) COMPREPLY=($(compgen -W "get set" -- "$cur")) ;;
                2) case ${COMP_WORDS[k+1]} in
                       get) COMPREPLY=($(compgen -W "server directory email" -- "$cur")) ;;
                       set) COMPREPLY=($(compgen -W "server directory" -- "$cur")) ;;
                   esac ;;
                3) [[ ${COMP_WORDS[k+1]} == set && ${COMP_WORDS[k+2]} == directory ]] &&
                       COMPREPLY=($(compgen -d -- "$cur")) ;;
            esac
            return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options -q --quiet -h --help" -- "$cur"))
    elif [[ -n $names ]]; then
        # Not compgen -W: it would expand each name, and the names come from
        # the server. A name with a blank or a shell character is quoted.
        local name
        while IFS= read -r name; do
            [[ $name == "$cur"* ]] && printf -v name %q "$name" && COMPREPLY+=("$name")
        done < <(_cvpm_packages $([[ $names == installed ]] && echo --installed))
    fi
}

complete -F _cvpm cvpm
