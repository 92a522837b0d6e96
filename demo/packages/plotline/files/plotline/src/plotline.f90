module plotline
    implicit none
    private
    public :: pl_line_svg

contains

    ! Writes y against x as a polyline into an SVG file.
    subroutine pl_line_svg(file, x, y)
        character(len=*), intent(in) :: file
        real, intent(in) :: x(:), y(:)
        integer :: u, i
        open(newunit=u, file=file, status='replace', action='write')
        write(u, '(a)') '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">'
        write(u, '(a)', advance='no') '<polyline fill="none" stroke="black" points="'
        do i = 1, size(x)
            write(u, '(f0.2, a, f0.2, a)', advance='no') x(i), ',', 100.0 - y(i), ' '
        end do
        write(u, '(a)') '"/>'
        write(u, '(a)') '</svg>'
        close(u)
    end subroutine pl_line_svg

end module plotline
